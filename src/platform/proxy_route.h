#ifndef PW_PLATFORM_PROXY_ROUTE_H_
#define PW_PLATFORM_PROXY_ROUTE_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "platform/http_client.h"
#include "platform/http_url.h"
#include "platform/proxy_env.h"
#include "platform/proxy_setting.h"

// How the HTTP clients of every platform choose the way to a server: the
// -proxy setting, the proxy variables, the user's system settings, and never
// a proxy for this machine. Internal to the platform layer.
namespace pw::http_detail {

// One way to a server: through a proxy, or direct (none).
using ProxyWay = std::optional<HttpUrl>;

// The ways to try for one server, in order: the next one only when the one
// before could not be connected to.
struct ProxyRoute {
  std::vector<ProxyWay> ways{ProxyWay()};  // never empty
  // Where the route comes from, in the log's words ("系统设置的手动代理").
  std::string origin{};
  // Why the system's first choice could not be used (a proxy script that
  // could not be downloaded or run), or "": named in the log and in the texts
  // of failures on this route.
  std::string fallback{};

  // The ways as the log shows them: "经代理 host:port，不通时直接连接".
  std::string waysText() const;
};

// The user's proxy settings of the operating system, where it has them.
class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // The route for `url` by the settings as they are now. It may download and
  // run a proxy script, so it blocks: call it on a thread that may wait.
  virtual ProxyRoute routeFor(const HttpUrl& url) = 0;
};

// Chooses the route of each request. Routes that the system's settings give
// are kept for a few minutes per server (one that a failed proxy script left,
// a few seconds), and one look-up per server runs at a time; a change of a
// server's route is logged once. Safe for concurrent use.
class ProxyRouter {
 public:
  // How a look-up of the system's settings is run: soon, on a thread that
  // may wait.
  using Post = std::function<void(std::function<void()>)>;

  // `system` may be null; `log` may be null (nothing is logged).
  ProxyRouter(ProxySetting setting, ProxyEnv env, std::shared_ptr<SystemProxy> system, Logger* log, Post post);

  // Gives the route for `url` to `done`: at once, inside this call, when no
  // look-up is needed, else later on a thread of `post`.
  void route(const HttpUrl& url, std::function<void(ProxyRoute)> done);

  // The route for `url` when it is known without a look-up.
  std::optional<ProxyRoute> known(const HttpUrl& url);

  // The route last given for each server, this machine's own left out.
  std::vector<RouteUsed> routesUsed() const EXCLUDES(mu_);

 private:
  struct Kept {
    ProxyRoute route;
    Clock::time_point until;
  };

  void lookUp(const HttpUrl& url, const std::string& key);
  void noteChoice(const HttpUrl& url, const ProxyRoute& route) EXCLUDES(mu_);

  const ProxySetting setting_;
  const ProxyEnv env_;
  const std::shared_ptr<SystemProxy> system_;
  Logger* const log_;
  const Post post_;

  mutable Mutex mu_;
  std::map<std::string, Kept> kept_ GUARDED_BY(mu_);
  std::map<std::string, RouteUsed> used_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::function<void(ProxyRoute)>>> waiting_ GUARDED_BY(mu_);
  std::map<std::string, std::string> logged_ GUARDED_BY(mu_);  // host -> last line
};

}  // namespace pw::http_detail

#endif  // PW_PLATFORM_PROXY_ROUTE_H_
