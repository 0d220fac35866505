#ifndef PW_SERVER_LOOPBACK_HOST_H_
#define PW_SERVER_LOOPBACK_HOST_H_

#include <string_view>

namespace pw {

// The names under which a client on this machine addresses the service, and
// the only ones it answers to: a page elsewhere whose name has been pointed
// at 127.0.0.1 (DNS rebinding) still sends its own name.

// Host with an optional port ("localhost:58770", "[::1]:58770", "127.0.0.1"):
// split at the port separator, the whole text taken as the host when that
// fails, then isLoopbackHost.
bool isLoopbackHostport(std::string_view hostport);
// "::1", "127.0.0.1" or "localhost", any letter case, brackets ignored. No
// name resolution.
bool isLoopbackHost(std::string_view host);

// The reason given to a request addressed to any other name.
inline constexpr std::string_view kNotLocalText = "非本机请求";

}  // namespace pw

#endif  // PW_SERVER_LOOPBACK_HOST_H_
