#ifndef PW_PLATFORM_TCP_DIAL_H_
#define PW_PLATFORM_TCP_DIAL_H_

#include <chrono>
#include <string>

#include "base/error.h"

namespace pw {

// Opens a TCP connection to the literal address `host` and `port` and closes
// it again, sending nothing: whether anything accepts there. The error tells
// why not (refused, or no answer within `timeout`). Cheap: it starts no HTTP
// client and no TLS library.
Error dialTcp(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace pw

#endif  // PW_PLATFORM_TCP_DIAL_H_
