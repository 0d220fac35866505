#ifndef PW_PLATFORM_WINHTTP_ERRORS_WIN32_H_
#define PW_PLATFORM_WINHTTP_ERRORS_WIN32_H_

#include <string>

namespace pw::win {

// The system's text for a WinHTTP (or other Windows) error code, with the
// code: "the server name could not be resolved (winhttp error 12007)".
std::string winhttpErrorText(unsigned long code);

}  // namespace pw::win

#endif  // PW_PLATFORM_WINHTTP_ERRORS_WIN32_H_
