#ifndef PW_PLATFORM_PROXY_SYSTEM_H_
#define PW_PLATFORM_PROXY_SYSTEM_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_url.h"
#include "platform/proxy_route.h"

// The rules by which a desktop's Internet settings choose a proxy: the order
// of automatic detection, a proxy script and a manual proxy with its
// exceptions, and the texts in which the system writes them. Plain text
// work, apart from running a script, which the caller does. Internal to the
// platform layer.
namespace pw::http_detail {

// The user's Internet settings as the system reports them.
struct SystemProxySettings {
  bool autoDetect = false;  // look for a proxy script on the network
  std::string scriptUrl{};  // a proxy script's address; "" for none
  std::string proxy{};      // the manual proxy: "host:port" or "http=host:port;https=host:port"
  std::string bypass{};     // its exceptions: "*.corp.example;10.*;<local>"
};

// What running a proxy script for one URL gave.
struct ScriptAnswer {
  bool ran = false;        // false: no answer; `failure` says why
  std::string proxies{};   // the answer: "PROXY a:1; DIRECT", or "a:1;b:2" as the system passes it on
  std::string failure{};   // why there is no answer, in the log's words
};

// Runs the proxy script at `scriptUrl` (or, for "", the one that automatic
// detection finds) for the URL being routed.
using RunScript = std::function<ScriptAnswer(const std::string& scriptUrl)>;

// The route for `url` by `settings`: automatic detection, then the script's
// address, each run through `run`; when neither is set or neither answers,
// the manual proxy unless the exceptions name the server; else direct. A
// script that gives no answer makes the route a fallback that says why.
ProxyRoute systemRoute(const SystemProxySettings& settings, const HttpUrl& url, const RunScript& run);

// The manual proxy for `url`'s scheme in `list`: the entry "scheme=host:port"
// for it, else an entry without a scheme; none when neither is there.
std::optional<HttpUrl> manualProxy(std::string_view list, const HttpUrl& url);

// Whether the exceptions `list` name the server of `url`: entries separated
// by ";" (or "," or blanks), each a host name or address with "*" for any
// text, optionally with a scheme before and a port after; "<local>" names
// every host name without a dot.
bool bypassNames(std::string_view list, const HttpUrl& url);

// The ways of a script's answer or of the list the system passes on, in
// order: "PROXY host:port" and "HTTP host:port" and bare "host:port" entries
// are proxies, "DIRECT" is direct; kinds of proxy that the client cannot use
// (SOCKS, HTTPS) are left out, and so is a way already listed.
std::vector<ProxyWay> parseProxyAnswer(std::string_view answer);

// The user's proxy settings of the system; null where the program does not
// read them (Linux programs go by the variables only).
std::unique_ptr<SystemProxy> newSystemProxy();

}  // namespace pw::http_detail

#endif  // PW_PLATFORM_PROXY_SYSTEM_H_
