// What only the Windows client does with proxies: the user's logon for a
// proxy that asks for Negotiate or NTLM, and the ways of a route (as a proxy
// script gives them) tried in order.
#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "support/answering_system_proxy.h"
#include "support/fake_upstream.h"
#include "support/process.h"
#include "support/recording_logger.h"
#include "support/test_proxy.h"

namespace pw {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

const HttpHeaders kSettingsProxyHeaders = {{"User-Agent", "quillfen-pagewick/test"}, {"Accept-Encoding", "identity"}};

class HttpClientProxyWin32Test : public ::testing::Test {
 protected:
  HttpClientProxyWin32Test() {
    proxy.mapHost("upstream.test");
    up.route("/wps/version.json", FakeResponse{.body = "v1"});
  }
  std::string upstreamUrl() { return "http://upstream.test:" + std::to_string(up.port()) + "/wps/version.json"; }

  test::FakeUpstream up;
  test::TestProxy proxy;
  test::RecordingLogger log;
};

TEST_F(HttpClientProxyWin32Test, AProxyAskingForTheUsersLogonGetsItAndARefusalIsNamed) {
  proxy.refuseWith({"Negotiate", "NTLM"});
  HttpClientOptions options{.timeout = 20s};
  ASSERT_FALSE(parseProxySetting("http://" + proxy.hostPort(), &options.proxy));
  auto client = newHttpClient(options);
  HttpResponse r = client->get(Context(), upstreamUrl(), kSettingsProxyHeaders, 1000);
  // Wine cannot make a logon token (it has no NTLM helper), so the proxy
  // sees no answer to its challenge; on Windows it gets the user's logon and
  // refuses it all the same. Either way the text names the sign-in.
  const std::string refused = "Get \"" + upstreamUrl() + "\": proxy " + proxy.hostPort() +
                              " answered 407 Proxy Authentication Required（代理服务器拒绝登录：";
  EXPECT_EQ(r.err.text().substr(0, refused.size()), refused) << r.err.text();
  EXPECT_EQ(r.status, 407);
  EXPECT_EQ(up.count("/wps/version.json"), 0u);
}

TEST_F(HttpClientProxyWin32Test, TriesTheWaysOfARouteInOrder) {
  test::RefusingPort refusing1, refusing2;
  const std::string dead1 = refusing1.hostPort(), dead2 = refusing2.hostPort();
  struct Case {
    std::string answer;
    std::string error;  // "" for success through the test proxy
  };
  const Case cases[] = {
      {"PROXY " + dead1 + "; PROXY " + proxy.hostPort() + "; DIRECT", ""},
      {"PROXY " + dead1 + "; PROXY " + dead2,
       "Get \"" + upstreamUrl() + "\": proxyconnect tcp: dial tcp " + dead2 +
           ": connect: connection refused（无法连接代理服务器 " + dead2 + "；代理 " + dead1 + "不通）"},
  };
  for (const auto& c : cases) {
    const size_t before = proxy.requests().size();
    auto client = newHttpClient(HttpClientOptions{.timeout = 20s, .log = &log},
                                HttpClientSystem{test::answeringSystemProxy(c.answer), systemTrustRoots()});
    HttpResponse r = client->get(Context(), upstreamUrl(), kSettingsProxyHeaders, 1000);
    if (c.error.empty()) {
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.body, "v1");
      EXPECT_EQ(proxy.requests().size(), before + 1);
    } else {
      EXPECT_EQ(r.err.text(), c.error);
      EXPECT_EQ(proxy.requests().size(), before);
    }
  }
  EXPECT_EQ(log.lines().at(0), "代理：访问 http://upstream.test:" + std::to_string(up.port()) + " 经代理 " + dead1 +
                                   "，不通时经代理 " + proxy.hostPort() + "，不通时直接连接（测试给出的路由）");
}

}  // namespace
}  // namespace pw
