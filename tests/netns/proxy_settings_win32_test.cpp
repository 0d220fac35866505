// The user's Internet settings on Windows: a manual proxy with its
// exceptions, proxy scripts (PAC) that answer, say DIRECT, fail or cannot be
// reached, and automatic detection, each written into the profile and read
// the way the program reads them. Without variables, the settings decide.
#include <gtest/gtest.h>

#include <thread>

#include "netns/proxy_checks.h"
#include "support/internet_settings_win32.h"
#include "support/loopback_http.h"
#include "support/process.h"
#include "support/recording_logger.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::ProxyOptions;
using test::ScopedEnv;

class ProxySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::inPrivateNetwork());
    proxy.mapHost("upstream.test");
  }

  // A proxy script served from loopback at a path of its own: Wine keeps a
  // script's answers for a while, so no two scripts share an address.
  std::string script(const std::string& body) {
    const std::string path = "/pac/" + std::to_string(++scripts_) + ".pac";
    pacServer.route(path, FakeResponse{.body = body, .contentType = "application/x-ns-proxy-autoconfig"});
    return pacServer.url() + path;
  }
  std::string answering(const std::string& forUpstream) {
    return script("function FindProxyForURL(url, host) {\n"
                  "  if (host == \"upstream.test\") return \"" + forUpstream + "\";\n"
                  "  return \"DIRECT\";\n"
                  "}\n");
  }

  std::unique_ptr<HttpClient> client(const std::string& setting = "auto") {
    HttpClientOptions options{.timeout = 20s, .log = &log};
    Error err = parseProxySetting(setting, &options.proxy);
    EXPECT_FALSE(err) << err.text();
    return newHttpClient(options);
  }

  test::TestProxy proxy;
  test::FakeUpstream pacServer;
  test::RecordingLogger log;
  test::InternetSettings settings;
  ScopedEnv vars[6] = {{"HTTP_PROXY", ""}, {"http_proxy", ""}, {"HTTPS_PROXY", ""},
                       {"https_proxy", ""}, {"NO_PROXY", ""},   {"no_proxy", ""}};
  int scripts_ = 0;
};

TEST_F(ProxySettingsTest, EachSettingReachesTheUpstreamTheWayItSays) {
  const std::string manual = proxy.hostPort();
  const std::string broken = "function FindProxyForURL(url, host) { return \"PROXY \" + ; }\n";
  const std::string unreachable = "http://" + test::deadHostPort() + "/gone.pac";
  struct Case {
    std::string name;
    ProxyOptions options;
    bool proxied;
    std::string logged;  // the log line's reason, in its parentheses
  };
  std::vector<Case> cases = {
      {"manual proxy", {.proxy = manual}, true, "系统设置的手动代理"},
      {"manual proxy for http only", {.proxy = "http=" + manual}, true, "系统设置的手动代理"},
      {"the upstream is an exception", {.proxy = manual, .bypass = "intranet;upstream.test"}, false,
       "系统设置的代理例外"},
      {"its domain is an exception", {.proxy = manual, .bypass = "<local>;*.test"}, false, "系统设置的代理例外"},
      {"no proxy at all", {}, false, "系统设置不用代理"},
  };
  const std::string viaScript = answering("PROXY " + manual);
  const std::string directScript = answering("DIRECT");
  const std::string brokenScript = script(broken);
  const std::string brokenScript2 = script(broken);
  cases.push_back({"script returns the proxy", {.scriptUrl = viaScript}, true, "代理自动配置脚本 " + viaScript});
  cases.push_back({"script returns DIRECT", {.scriptUrl = directScript, .proxy = manual}, false,
                   "代理自动配置脚本 " + directScript});
  cases.push_back({"broken script, manual proxy", {.scriptUrl = brokenScript, .proxy = manual}, true,
                   "代理自动配置脚本 " + brokenScript + " 有误，没有给出答案，改用系统设置的手动代理"});
  cases.push_back({"broken script alone", {.scriptUrl = brokenScript2}, false,
                   "代理自动配置脚本 " + brokenScript2 + " 有误，没有给出答案，改用直接连接"});
  cases.push_back({"unreachable script", {.scriptUrl = unreachable}, false,
                   "代理自动配置脚本 " + unreachable + " 无法下载，改用直接连接"});
  // Wine finds no proxy script on a network without one; detection then
  // gives way to what else is set.
  cases.push_back({"automatic detection", {.autoDetect = true, .proxy = manual}, true,
                   "自动检测未在网络上找到代理脚本，改用系统设置的手动代理"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(settings.set(c.options), "");
    // A new upstream each time: the script's answers are kept per server.
    test::NamedUpstream upstream;
    const size_t linesBefore = log.lines().size();
    test::CheckTally t = test::runChecks(*client(), upstream, proxy, 20);
    EXPECT_EQ(t.ok, 20) << t.error;
    EXPECT_EQ(t.viaProxy, c.proxied ? 20 : 0);
    EXPECT_EQ(upstream.up.count("/wps/version.json"), 20u);
    const std::string way = c.proxied ? "经代理 " + manual : std::string("直接连接");
    std::vector<std::string> lines = log.lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(linesBefore));
    EXPECT_EQ(lines, (std::vector<std::string>{"代理：访问 http://upstream.test:" + std::to_string(upstream.up.port()) +
                                               " " + way + "（" + c.logged + "）"}));
  }
}

TEST_F(ProxySettingsTest, TheVariablesAndTheSettingComeFirst) {
  ASSERT_EQ(settings.set({.proxy = test::deadHostPort()}), "");
  test::NamedUpstream upstream;
  {
    ScopedEnv var("HTTP_PROXY", "http://" + proxy.hostPort());
    test::CheckTally t = test::runChecks(*client(), upstream, proxy, 5);
    EXPECT_EQ(t.ok, 5) << t.error;
    EXPECT_EQ(t.viaProxy, 5);
  }
  ASSERT_EQ(settings.set({.proxy = proxy.hostPort()}), "");
  test::CheckTally direct = test::runChecks(*client("direct"), upstream, proxy, 5);
  EXPECT_EQ(direct.ok, 5) << direct.error;
  EXPECT_EQ(direct.viaProxy, 0);
  // This machine's own addresses never go to the proxy.
  HttpResponse r = client()->get(Context(), upstream.up.url() + "/wps/version.json", {}, 1000);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(proxy.requests().size(), 5u);
}

TEST_F(ProxySettingsTest, AFailureAfterAFailedScriptNamesBoth) {
  test::NamedUpstream upstream;
  const std::string url = "http://nowhere.test:" + std::to_string(upstream.up.port()) + "/wps/version.json";
  const std::string broken = script("function FindProxyForURL(url, host) { return ; }}}\n");
  const std::string unreachable = "http://" + test::deadHostPort() + "/gone.pac";
  struct Case {
    std::string scriptUrl, why;
  };
  const Case cases[] = {
      {broken, "代理自动配置脚本 " + broken + " 有误，没有给出答案"},
      {unreachable, "代理自动配置脚本 " + unreachable + " 无法下载"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(settings.set({.scriptUrl = c.scriptUrl}), "");
    HttpResponse r = client()->get(Context(), url, {}, 1000);
    EXPECT_EQ(r.err.text(), "Get \"" + url + "\": dial tcp: lookup nowhere.test: no such host（域名无法解析；" + c.why +
                                "，已改为直接连接）");
  }
}

// A script that never ends is stopped within the version check's own time
// limit and named in its failure; nothing of it runs on afterwards, and once
// it is mended the next check uses it.
TEST_F(ProxySettingsTest, AScriptThatNeverEndsIsStoppedNamedAndTriedAgain) {
  proxy.mapHost("nowhere.test");
  test::NamedUpstream upstream;
  const std::string url = "http://nowhere.test:" + std::to_string(upstream.up.port()) + "/wps/version.json";
  const std::string path = "/pac/looping.pac";
  const std::string scriptUrl = pacServer.url() + path;
  auto serveScript = [&](const std::string& body) {
    pacServer.route(path, FakeResponse{.body = body, .contentType = "application/x-ns-proxy-autoconfig"});
  };
  serveScript("while (true) {}\nfunction FindProxyForURL(url, host) { return \"DIRECT\"; }\n");
  ASSERT_EQ(settings.set({.scriptUrl = scriptUrl}), "");
  auto c = client();
  // As a version check asks: within 5 s.
  auto check = [&] {
    ScopedContext ctx = withTimeout(Context(), 5s);
    return c->get(ctx, url, {}, 1000);
  };

  const auto started = Clock::now();
  HttpResponse r = check();
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(r.err.text(), "Get \"" + url + "\": dial tcp: lookup nowhere.test: no such host（域名无法解析；代理自动配置脚本 " +
                              scriptUrl + " 运行超过 3 秒，没有给出答案，已改为直接连接）");

  // Idle: over the next seconds (while the failed route is kept) the
  // process uses next to no CPU time, and no process runs the script.
  const auto cpuBefore = test::cpuTimeUsed();
  std::this_thread::sleep_for(6s);
  EXPECT_LT(test::cpuTimeUsed() - cpuBefore, 1s);
  EXPECT_EQ(test::runningChildren(), 0);

  serveScript("function FindProxyForURL(url, host) { return \"PROXY " + proxy.hostPort() + "\"; }\n");
  r = check();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.body, R"({"version":"v1"})");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(ProxySettingsTest, TheServiceAnswersBeforeItsProxyScriptDoes) {
  // The script is held back: finding the proxy happens on the HTTP client's
  // threads, after the listeners are open, so the service answers at once.
  auto held = std::make_shared<Gate>();
  const std::string path = "/pac/held.pac";
  pacServer.route(path, FakeResponse{.body = "function FindProxyForURL(url, host) { return \"PROXY " +
                                             proxy.hostPort() + "\"; }\n",
                                     .contentType = "application/x-ns-proxy-autoconfig", .hold = held});
  ASSERT_EQ(settings.set({.scriptUrl = pacServer.url() + path}), "");
  test::NamedUpstream upstream;
  upstream.up.route("/wps/filelist.json", FakeResponse{.body = R"(["index.html"])"});
  upstream.up.route("/wps/index.html", FakeResponse{.body = "<h1>v1</h1>", .contentType = "text/html"});
  const int port = test::freePort();
  ASSERT_NE(port, 0);
  test::TempDir cache;
  test::BackgroundProcess serve({"serve", "-port", std::to_string(port), "-upstream",
                                 "http://upstream.test:" + std::to_string(upstream.up.port()) + "/wps", "-cache",
                                 cache.path(), "-log", ""});
  ASSERT_TRUE(serve.started());
  ASSERT_TRUE(test::waitForHealth(port)) << serve.stderrText();
  EXPECT_TRUE(pacServer.waitForRequests(path, 1, 20s));
  held->open();

  // Asked for until it runs (the start-up check may still hold its turn).
  test::WireResponse answer;
  for (int i = 0; i < 200; ++i) {
    answer = test::postSync(port, "/__sync");
    if (answer.body.find("\"busy\"") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(answer.body.find("\"ok\":true"), std::string::npos) << answer.body;
  EXPECT_GE(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().at(0).target, upstream.url());
  ASSERT_TRUE(serve.waitForStderr("代理：访问 http://upstream.test:")) << serve.stderrText();
  EXPECT_NE(serve.stderrText().find(" 经代理 " + proxy.hostPort() + "（代理自动配置脚本 " + pacServer.url() + path + "）"),
            std::string::npos)
      << serve.stderrText();
}

}  // namespace
}  // namespace pw
