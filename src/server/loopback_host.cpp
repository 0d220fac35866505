/*
 * Decides whether a Host value names this machine: isLoopbackHostport() takes off a port where the
 * text splits cleanly, and isLoopbackHost() compares the rest with three fixed names.
 */
#include "server/loopback_host.h"

#include <optional>
#include <string>

#include "base/strings.h"

namespace pw {

bool isLoopbackHost(std::string_view host) {
  std::string h = asciiLower(host);
  size_t first = h.find_first_not_of("[]");
  if (first == std::string::npos) return false;
  h = h.substr(first, h.find_last_not_of("[]") - first + 1);
  return h == "::1" || h == "127.0.0.1" || h == "localhost";
}

bool isLoopbackHostport(std::string_view hostport) {
  // Split as a host:port address; when that fails the whole text is the host.
  std::string_view host = hostport;
  size_t lastColon = hostport.rfind(':');
  if (lastColon != std::string_view::npos) {
    std::optional<std::string_view> split;
    size_t from = 0;
    size_t after = 0;
    // "[::1]:58770" has its last colon right after the bracket and splits to "::1"; a bare "::1"
    // has an earlier colon and stays whole.
    if (hostport.front() == '[') {
      size_t close = hostport.find(']');
      if (close != std::string_view::npos && close + 1 == lastColon) {
        split = hostport.substr(1, close - 1);
        from = 1;
        after = close + 1;
      }
    } else if (hostport.substr(0, lastColon).find(':') == std::string_view::npos) {
      split = hostport.substr(0, lastColon);
    }
    // The offsets step past the one bracket pair allowed; any other bracket, as in
    // "localhost]:80", voids the split.
    if (split && hostport.find('[', from) == std::string_view::npos &&
        hostport.find(']', after) == std::string_view::npos) {
      host = *split;
    }
  }
  return isLoopbackHost(host);
}

}  // namespace pw
