#ifndef PW_BASE_REDACT_H_
#define PW_BASE_REDACT_H_

#include <string>
#include <string_view>

namespace pw {

// `text` with the user name and password of every URL in it replaced by
// "***": "http://alice:secret@proxy:8080/" becomes "http://***@proxy:8080/".
// A URL is a scheme, "://" and an authority up to the next "/", "?", "#",
// white space, quote or end; its credentials are what comes before the
// authority's last "@". What status, diagnose and a support ticket show goes
// through it, so that a proxy's password never leaves the machine.
std::string redactUrlCredentials(std::string_view text);

// One proxy address as a flag or a variable gives it, with or without a
// scheme ("alice:secret@proxy:8080"), its credentials replaced by "***".
std::string redactAddressCredentials(std::string_view address);

}  // namespace pw

#endif  // PW_BASE_REDACT_H_
