#ifndef PW_PLATFORM_PROXY_ENV_H_
#define PW_PLATFORM_PROXY_ENV_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_url.h"

namespace pw {

// The proxy settings of the environment, applied alike by every platform's
// HTTP client, so that a desktop's variables mean the same on Windows and
// Linux.
struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  // Reads the variables through `lookup` ("" for an unset variable); the
  // upper-case name wins when it is not empty.
  static ProxyEnv fromLookup(const std::function<std::string(const char*)>& lookup);
  static ProxyEnv fromEnvironment();

  // Whether a variable names a proxy: then the variables alone decide every
  // request, as proxyFor() does.
  bool namesProxy() const { return !httpProxy.empty() || !httpsProxy.empty(); }
};

// The proxy for a request to `url`, or none for a direct connection: the
// HTTPS proxy for https URLs, the HTTP proxy for http URLs, never for
// "localhost" or a loopback address, and not for hosts that NO_PROXY names
// ("*", host names and domain suffixes with or without a leading "." or
// "*.", IP addresses and CIDR ranges, each optionally with ":port"). A proxy
// value without a scheme means http://; one that does not parse is ignored.
std::optional<HttpUrl> proxyFor(const ProxyEnv& env, const HttpUrl& url);

// Whether `url` names this machine ("localhost" or a loopback address): such
// a request never goes through a proxy, whatever the settings say.
bool neverProxied(const HttpUrl& url);

// Whether the NO_PROXY list `list` names the host of `url`.
bool noProxyNames(std::string_view list, const HttpUrl& url);

}  // namespace pw

#endif  // PW_PLATFORM_PROXY_ENV_H_
