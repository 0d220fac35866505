#include "platform/proxy_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/gate.h"
#include "support/recording_logger.h"

namespace pw::http_detail {
namespace {

using namespace std::chrono_literals;

HttpUrl url(const std::string& text) {
  HttpUrl u;
  Error err = parseHttpUrl(text, &u);
  EXPECT_FALSE(err) << err.text();
  return u;
}

ProxySetting setting(const std::string& text) {
  ProxySetting s;
  Error err = parseProxySetting(text, &s);
  EXPECT_FALSE(err) << err.text();
  return s;
}

std::string shown(const ProxyRoute& r) {
  std::string out;
  for (const ProxyWay& w : r.ways) out += (out.empty() ? "" : " ") + (w ? w->hostPort() : std::string("DIRECT"));
  return out;
}

// System settings that answer every server with one route, counting the
// look-ups; a look-up waits for `release` when one is given.
class FakeSystem : public SystemProxy {
 public:
  FakeSystem(ProxyRoute route, std::shared_ptr<Gate> release = nullptr)
      : route_(std::move(route)), release_(std::move(release)) {}
  ProxyRoute routeFor(const HttpUrl&) override {
    ++lookUps;
    if (release_) release_->wait();
    return route_;
  }
  std::atomic<int> lookUps{0};

 private:
  ProxyRoute route_;
  std::shared_ptr<Gate> release_;
};

// Look-ups run on threads of the test's own, joined at its end.
class Poster {
 public:
  ~Poster() { join(); }
  // Waits for every look-up started so far.
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  ProxyRouter::Post post() {
    return [this](std::function<void()> fn) { threads_.emplace_back(std::move(fn)); };
  }

 private:
  std::vector<std::thread> threads_;
};

// The route `router` gives for `u`, waiting for a look-up if there is one.
ProxyRoute routeOf(ProxyRouter& router, const HttpUrl& u) {
  auto done = std::make_shared<Gate>();
  auto got = std::make_shared<ProxyRoute>();
  router.route(u, [done, got](ProxyRoute r) {
    *got = std::move(r);
    done->open();
  });
  EXPECT_TRUE(done->waitFor(10s));
  return *got;
}

TEST(ProxyRouterTest, TheSettingThenTheVariablesThenTheSystemDecide) {
  const ProxyEnv none{};
  const ProxyEnv httpVar{"http://envproxy:3128", "", ""};
  const ProxyEnv httpsVar{"", "http://envproxy:3129", ""};
  const ProxyEnv noProxyOnly{"", "", "upstream.test"};
  const ProxyRoute systemRoute{.ways = {url("http://sysproxy:8080")}, .origin = "系统设置的手动代理"};
  struct Case {
    std::string name, setting;
    ProxyEnv env;
    bool haveSystem;
    std::string url, want, origin;
    int lookUps;
  };
  const Case cases[] = {
      {"loopback beats everything", "http://fixed:1", httpVar, true, "http://127.0.0.1:5/x", "DIRECT", "本机地址", 0},
      {"loopback by name", "auto", httpVar, true, "http://localhost:5/x", "DIRECT", "本机地址", 0},
      {"direct beats the variables", "direct", httpVar, true, "http://upstream.test/x", "DIRECT", "-proxy direct", 0},
      {"a fixed proxy beats them too", "http://fixed:1", httpVar, true, "http://upstream.test/x", "fixed:1",
       "-proxy 设置", 0},
      {"the variables beat the system", "auto", httpVar, true, "http://upstream.test/x", "envproxy:3128",
       "环境变量 HTTP_PROXY", 0},
      {"and keep today's rule for the other scheme", "auto", httpsVar, true, "http://upstream.test/x", "DIRECT",
       "环境变量（NO_PROXY，或未给此协议设代理）", 0},
      {"NO_PROXY alone still excludes", "auto", noProxyOnly, true, "http://upstream.test/x", "DIRECT",
       "环境变量 NO_PROXY", 0},
      {"then the system", "auto", none, true, "http://upstream.test/x", "sysproxy:8080", "系统设置的手动代理", 1},
      {"without one, direct", "auto", none, false, "http://upstream.test/x", "DIRECT", "未设代理", 0},
  };
  for (const auto& c : cases) {
    Poster poster;
    auto system = c.haveSystem ? std::make_unique<FakeSystem>(systemRoute) : nullptr;
    FakeSystem* fake = system.get();
    ProxyRouter router(setting(c.setting), c.env, std::move(system), nullptr, poster.post());
    ProxyRoute r = routeOf(router, url(c.url));
    EXPECT_EQ(shown(r), c.want) << c.name;
    EXPECT_EQ(r.origin, c.origin) << c.name;
    EXPECT_EQ(fake ? fake->lookUps.load() : 0, c.lookUps) << c.name;
  }
}

TEST(ProxyRouterTest, RemembersTheRouteLastGivenPerServer) {
  Poster poster;
  ProxyRouter router(ProxySetting{}, ProxyEnv{"", "http://envproxy:3129", ""}, nullptr, nullptr, poster.post());
  EXPECT_TRUE(router.routesUsed().empty());
  routeOf(router, url("https://upstream.test/wps/version.json"));
  routeOf(router, url("https://upstream.test/wps/index.html"));
  routeOf(router, url("http://mirror.test/wps/a.js"));
  routeOf(router, url("http://127.0.0.1:5/x"));  // this machine: never listed
  const std::vector<RouteUsed> used = router.routesUsed();
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].server, "http://mirror.test:80");
  EXPECT_EQ(used[0].way, "直接连接");
  EXPECT_EQ(used[0].origin, "环境变量（NO_PROXY，或未给此协议设代理）");
  EXPECT_EQ(used[1].server, "https://upstream.test:443");
  EXPECT_EQ(used[1].way, "经代理 envproxy:3129");
  EXPECT_EQ(used[1].origin, "环境变量 HTTPS_PROXY");
}

// Look-ups on threads of their own; the sanitizer run picks the test by name.
TEST(ProxyRouterConcurrencyTest, OneLookUpPerServerAndTheAnswerIsKept) {
  Poster poster;
  auto release = std::make_shared<Gate>();
  auto system = std::make_unique<FakeSystem>(ProxyRoute{.ways = {url("http://pac:1"), ProxyWay()}, .origin = "PAC"},
                                             release);
  FakeSystem& fake = *system;
  ProxyRouter router(ProxySetting{}, ProxyEnv{}, std::move(system), nullptr, poster.post());

  // Three requests for one server while its look-up runs, one for another.
  // Shared with the look-ups' threads, which may outlive a failed wait.
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto allAnswered = std::make_shared<Gate>();
  auto count = [answered, allAnswered](ProxyRoute r) {
    EXPECT_EQ(shown(r), "pac:1 DIRECT");
    if (++*answered == 4) allAnswered->open();
  };
  for (int i = 0; i < 3; ++i) router.route(url("http://upstream.test/f" + std::to_string(i)), count);
  router.route(url("http://cdn.test/x"), count);
  EXPECT_EQ(answered->load(), 0);  // nobody has an answer before the script has run
  release->open();
  ASSERT_TRUE(allAnswered->waitFor(10s));
  poster.join();  // the look-ups are done with what this test owns
  EXPECT_EQ(fake.lookUps.load(), 2);

  // Later requests for those servers are answered at once from what was kept.
  std::optional<ProxyRoute> kept = router.known(url("http://upstream.test/other"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(shown(*kept), "pac:1 DIRECT");
  EXPECT_FALSE(router.known(url("https://upstream.test/other")));  // another scheme, another server
  EXPECT_EQ(fake.lookUps.load(), 2);
}

TEST(ProxyRouterTest, LogsEachServersChoiceOnceWithoutCredentials) {
  test::RecordingLogger log;
  Poster poster;
  ProxyRouter router(ProxySetting{}, ProxyEnv{"http://alice:s3cret@envproxy:3128", "", ""}, nullptr, &log,
                     poster.post());
  for (int i = 0; i < 3; ++i) routeOf(router, url("http://upstream.test:4242/wps/f" + std::to_string(i)));
  routeOf(router, url("http://127.0.0.1:4242/wps/x"));  // this machine: nothing to say
  routeOf(router, url("http://other.test/"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "代理：访问 http://upstream.test:4242 经代理 envproxy:3128（环境变量 HTTP_PROXY）",
                             "代理：访问 http://other.test:80 经代理 envproxy:3128（环境变量 HTTP_PROXY）",
                         }));
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("alice"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST(ProxyRouterTest, AFallbackIsLoggedWithItsReason) {
  test::RecordingLogger log;
  Poster poster;
  auto system = std::make_unique<FakeSystem>(ProxyRoute{
      .ways = {ProxyWay()}, .origin = "直接连接", .fallback = "代理自动配置脚本 http://pac/p.pac 无法下载"});
  ProxyRouter router(ProxySetting{}, ProxyEnv{}, std::move(system), &log, poster.post());
  routeOf(router, url("http://upstream.test/wps/version.json"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "代理：访问 http://upstream.test:80 直接连接（代理自动配置脚本 http://pac/p.pac "
                             "无法下载，改用直接连接）",
                         }));
}

}  // namespace
}  // namespace pw::http_detail
