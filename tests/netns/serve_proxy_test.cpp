// The service behind a proxy that wants a password: the start-up check signs
// in with the variable's user, a refused sign-in is named in the sync answer
// and in the log, and no credential is ever logged.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "netns/proxy_checks.h"
#include "support/loopback_http.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

using test::FakeResponse;

// Whether the service says within 60 s that no check is running: the
// start-up check keeps its turn for a moment after it has logged its switch,
// and a check asked for meanwhile would be answered "busy".
bool becomesIdle(int port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    test::WireResponse health = test::httpGet(port, "/__health");
    if (health.status == 200 && health.body.find(R"("syncing":false)") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class ServeProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::inPrivateNetwork());
    port = test::freePort();
    ASSERT_NE(port, 0);
    proxy.mapHost("upstream.test");
    test::FakeUpstream& up = upstream.up;
    up.route("/wps/filelist.json", FakeResponse{.body = R"(["index.html"])"});
    up.route("/wps/index.html", FakeResponse{.body = "<h1>v1</h1>", .contentType = "text/html"});
  }

  std::string upstreamBase() const { return "http://upstream.test:" + std::to_string(upstream.up.port()) + "/wps"; }

  int port = 0;
  test::NamedUpstream upstream;
  test::TestProxy proxy;
  test::TempDir cache;
};

TEST_F(ServeProxyTest, SignsInToTheVariablesProxyAndLogsARefusalWithoutTheCredentials) {
  proxy.requireBasic("alice", "s3cret");
  test::ProcessOptions options;
  options.set = {{"HTTP_PROXY", "http://alice:s3cret@" + proxy.hostPort()}};
  options.unset = {"http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
  test::BackgroundProcess serve(
      {"serve", "-port", std::to_string(port), "-upstream", upstreamBase(), "-cache", cache.path(), "-log", ""},
      options);
  ASSERT_TRUE(serve.started());
  ASSERT_TRUE(serve.waitForStderr("缓存已切换到版本 v1")) << serve.stderrText();
  EXPECT_NE(serve.stderrText().find("代理：访问 http://upstream.test:" + std::to_string(upstream.up.port()) +
                                    " 经代理 " + proxy.hostPort() + "（环境变量 HTTP_PROXY）"),
            std::string::npos)
      << serve.stderrText();
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests()[0].target, upstreamBase() + "/version.json");

  // The proxy now wants another password: the requested check fails, and
  // says why, in its answer and in the log.
  proxy.requireBasic("alice", "changed");
  const std::string cause = "Get \\\"" + upstreamBase() + "/version.json\\\": proxy " + proxy.hostPort() +
                            " answered 407 Proxy Authentication Required（代理服务器拒绝登录：已用代理地址中的用户名以 Basic 登录）";
  ASSERT_TRUE(becomesIdle(port));
  test::WireResponse answer = test::postSync(port, "/__sync");
  EXPECT_EQ(answer.status, 502);
  EXPECT_NE(answer.body.find("\"message\":\"上游不可用: 拉取 version.json：" + cause + "\""), std::string::npos)
      << answer.body;
  ASSERT_TRUE(serve.waitForStderr("请求的版本校验失败")) << serve.stderrText();
  const std::string logged = serve.stop().err;
  EXPECT_NE(logged.find("请求的版本校验失败（继续使用本地缓存）：上游不可用: 拉取 version.json：Get \"" + upstreamBase() +
                        "/version.json\": proxy " + proxy.hostPort() + " answered 407"),
            std::string::npos)
      << logged;
  for (const char* secret : {"alice", "s3cret", "YWxp"}) EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
}

}  // namespace
}  // namespace pw
