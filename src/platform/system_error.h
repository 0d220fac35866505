#ifndef PW_PLATFORM_SYSTEM_ERROR_H_
#define PW_PLATFORM_SYSTEM_ERROR_H_

#include <string>

#include <boost/system/error_code.hpp>

namespace pw {

// The text of an error for a person. An error of the system's: on Windows
// the system's own message for its code, in the user's language; where the
// system has none (Wine has few of the network ones), the program's own
// words for the usual network errors with the code, else "系统错误 N".
// Any other error, and every error elsewhere: its own message.
std::string systemErrorText(const boost::system::error_code& ec);

}  // namespace pw

#endif  // PW_PLATFORM_SYSTEM_ERROR_H_
