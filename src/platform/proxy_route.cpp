#include "platform/proxy_route.h"

#include <utility>

#include "base/format.h"

namespace pw::http_detail {
namespace {

// How long a route from the system's settings is kept: a proxy script is not
// run again for every request, and a change of the settings (a VPN coming
// up) is seen within this time.
constexpr auto kRouteLifetime = std::chrono::minutes(5);
// A route that the system's first choice could not give (a proxy script that
// failed or ran too long) is kept only for the requests of one check: the
// next check tries the script again, so that a mended one is used at once.
constexpr auto kFallbackLifetime = std::chrono::seconds(5);
// Servers whose routes are kept or whose last log line is remembered; more
// are forgotten (a client talks to its upstream and a few redirect targets).
constexpr size_t kMaxServers = 64;

// The server as routes are kept and logged: scheme, host and port.
std::string serverOf(const HttpUrl& url) { return url.scheme + "://" + url.hostPort(); }

ProxyRoute directRoute(std::string origin) { return ProxyRoute{.ways = {ProxyWay()}, .origin = std::move(origin)}; }

}  // namespace

std::string ProxyRoute::waysText() const {
  std::string out;
  for (const ProxyWay& way : ways) {
    if (!out.empty()) out += "，不通时";
    out += way ? "经代理 " + way->hostPort() : std::string("直接连接");
  }
  return out;
}

ProxyRouter::ProxyRouter(ProxySetting setting, ProxyEnv env, std::shared_ptr<SystemProxy> system, Logger* log,
                         Post post)
    : setting_(std::move(setting)),
      env_(std::move(env)),
      system_(std::move(system)),
      log_(log),
      post_(std::move(post)) {}

std::optional<ProxyRoute> ProxyRouter::known(const HttpUrl& url) {
  // A proxy could not reach this machine's services, and the service's own
  // start-up probe must never wait for a proxy script.
  if (neverProxied(url)) return directRoute("本机地址");
  switch (setting_.mode) {
    case ProxySetting::Mode::kDirect:
      return directRoute("-proxy direct");
    case ProxySetting::Mode::kFixed:
      return ProxyRoute{.ways = {setting_.fixed}, .origin = "-proxy 设置"};
    case ProxySetting::Mode::kAuto:
      break;
  }
  if (env_.namesProxy()) {
    std::optional<HttpUrl> proxy = proxyFor(env_, url);
    if (!proxy) return directRoute("环境变量（NO_PROXY，或未给此协议设代理）");
    return ProxyRoute{.ways = {proxy}, .origin = url.scheme == "https" ? "环境变量 HTTPS_PROXY" : "环境变量 HTTP_PROXY"};
  }
  if (!system_) return directRoute("未设代理");
  if (!env_.noProxy.empty() && noProxyNames(env_.noProxy, url)) return directRoute("环境变量 NO_PROXY");
  MutexLock lock(mu_);
  auto it = kept_.find(serverOf(url));
  if (it == kept_.end() || Clock::now() >= it->second.until) return std::nullopt;
  return it->second.route;
}

void ProxyRouter::route(const HttpUrl& url, std::function<void(ProxyRoute)> done) {
  if (std::optional<ProxyRoute> r = known(url)) {
    noteChoice(url, *r);
    return done(std::move(*r));
  }
  const std::string key = serverOf(url);
  {
    MutexLock lock(mu_);
    std::vector<std::function<void(ProxyRoute)>>& waiting = waiting_[key];
    waiting.push_back(std::move(done));
    if (waiting.size() > 1) return;  // a look-up for this server is under way
  }
  post_([this, url, key] { lookUp(url, key); });
}

void ProxyRouter::lookUp(const HttpUrl& url, const std::string& key) {
  ProxyRoute r = system_->routeFor(url);
  std::vector<std::function<void(ProxyRoute)>> waiting;
  {
    MutexLock lock(mu_);
    if (kept_.size() >= kMaxServers) kept_.clear();
    kept_[key] = Kept{r, Clock::now() + (r.fallback.empty() ? kRouteLifetime : kFallbackLifetime)};
    auto it = waiting_.find(key);
    if (it != waiting_.end()) {
      waiting = std::move(it->second);
      waiting_.erase(it);
    }
  }
  noteChoice(url, r);
  for (auto& done : waiting) done(r);
}

std::vector<RouteUsed> ProxyRouter::routesUsed() const {
  MutexLock lock(mu_);
  std::vector<RouteUsed> routes;
  for (const auto& [server, used] : used_) routes.push_back(used);
  return routes;
}

void ProxyRouter::noteChoice(const HttpUrl& url, const ProxyRoute& route) {
  if (neverProxied(url)) return;
  const std::string server = serverOf(url);
  const std::string why = route.fallback.empty() ? route.origin : route.fallback + "，改用" + route.origin;
  {
    MutexLock lock(mu_);
    if (used_.size() >= kMaxServers && !used_.count(server)) used_.clear();
    used_[server] = RouteUsed{server, route.waysText(), why};
  }
  if (!log_) return;
  std::string line = format("代理：访问 %s %s（%s）", server, route.waysText(), why);
  {
    MutexLock lock(mu_);
    std::string& last = logged_[server];
    if (last == line) return;
    if (logged_.size() > kMaxServers) {
      logged_.clear();
      logged_[server] = line;
    } else {
      last = line;
    }
  }
  log_->write(line);
}

}  // namespace pw::http_detail
