#ifndef PW_PLATFORM_WINHTTP_ERRORS_WIN32_H_
#define PW_PLATFORM_WINHTTP_ERRORS_WIN32_H_

#include <string>

#include "platform/http_client_common.h"

namespace pw::win {

// The system's text for a WinHTTP (or other Windows) error code, with the
// code: "the server name could not be resolved (winhttp error 12007)".
std::string winhttpErrorText(unsigned long code);

// A failed WinHTTP call in the terms that every client shares. `tlsFlags`
// are what a failed certificate check reported (WINHTTP_CALLBACK_STATUS_FLAG_*);
// `readingBody`: the response had arrived and its body was being read.
http_detail::Failure winhttpFailure(unsigned long code, unsigned long tlsFlags, bool readingBody);

}  // namespace pw::win

#endif  // PW_PLATFORM_WINHTTP_ERRORS_WIN32_H_
