// The client through a proxy: the -proxy setting, signing in to the proxy,
// tunnels for HTTPS, and the texts of what fails there. Requests through a
// proxy name "upstream.test", which only the test proxy resolves (to the
// fake upstream on loopback): the client never looks the name up itself.
#include <gtest/gtest.h>


#include "platform/http_client.h"
#include "support/fake_upstream.h"
#include "support/process.h"
#include "support/recording_logger.h"
#include "support/test_proxy.h"
#include "support/tls_upstream.h"

namespace pw {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

const HttpHeaders kProxyHeaders = {{"User-Agent", "quillfen-pagewick/test"}, {"Accept-Encoding", "identity"}};

class HttpClientProxyTest : public ::testing::Test {
 protected:
  HttpClientProxyTest() {
    proxy.mapHost("upstream.test");
    up.route("/wps/version.json", FakeResponse{.body = R"({"version":"v1"})", .contentType = "application/json"});
  }

  // A client whose -proxy setting is `setting`, logging to `log`.
  std::unique_ptr<HttpClient> clientWith(const std::string& setting) {
    HttpClientOptions options{.timeout = 20s};
    Error err = parseProxySetting(setting, &options.proxy);
    EXPECT_FALSE(err) << err.text();
    options.log = &log;
    return newHttpClient(options);
  }
  std::string upstreamUrl(const std::string& path) { return "http://upstream.test:" + std::to_string(up.port()) + path; }

  test::FakeUpstream up;
  test::TestProxy proxy;
  test::RecordingLogger log;
};

TEST_F(HttpClientProxyTest, AFixedProxyCarriesEveryRequestButThisMachines) {
  auto client = clientWith("http://" + proxy.hostPort());
  HttpResponse r = client->get(Context(), upstreamUrl("/wps/version.json"), kProxyHeaders, 1000);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.body, R"({"version":"v1"})");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "GET");
  EXPECT_EQ(proxy.requests()[0].target, upstreamUrl("/wps/version.json"));
  EXPECT_EQ(up.requests("/wps/version.json").at(0).header("User-Agent"), "quillfen-pagewick/test");

  // The upstream on loopback is reached directly.
  r = client->get(Context(), up.url() + "/wps/version.json", kProxyHeaders, 1000);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(up.requests().back().target, "/wps/version.json");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"代理：访问 http://upstream.test:" + std::to_string(up.port()) +
                                                    " 经代理 " + proxy.hostPort() + "（-proxy 设置）"}));
}

TEST_F(HttpClientProxyTest, SignsInWithTheUrlsUserAndNamesARefusal) {
  proxy.requireBasic("alice", "s3cret");
  const std::string refused =
      "Get \"" + upstreamUrl("/wps/version.json") + "\": proxy " + proxy.hostPort() +
      " answered 407 Proxy Authentication Required（代理服务器拒绝登录：";
  struct Case {
    std::string userinfo;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"alice:s3cret@", ""},
      {"alice:wrong@", refused + "已用代理地址中的用户名以 Basic 登录）"},
      {"", refused + "代理要求用户名和密码，代理地址中却没有）"},
  };
  for (const auto& c : cases) {
    auto client = clientWith("http://" + c.userinfo + proxy.hostPort());
    HttpResponse r = client->get(Context(), upstreamUrl("/wps/version.json"), kProxyHeaders, 1000);
    if (c.error.empty()) {
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.body, R"({"version":"v1"})");
      EXPECT_EQ(proxy.requests().back().status, 200);
      EXPECT_EQ(proxy.requests().back().proxyAuthorization, "Basic YWxpY2U6czNjcmV0");
    } else {
      EXPECT_EQ(r.err.text(), c.error) << c.userinfo;
      EXPECT_EQ(r.status, 407) << c.userinfo;
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_EQ(up.count("/wps/version.json"), 1u);  // only the request that signed in got through
  // Neither the password nor its encoding is ever logged.
  ASSERT_FALSE(log.lines().empty());
  for (const std::string& line : log.lines()) {
    for (const char* secret : {"s3cret", "wrong", "YWxp", "alice"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(HttpClientProxyTest, HttpsGoesThroughATunnel) {
  test::TlsUpstream tls;
  ASSERT_TRUE(tls.ready()) << tls.whyNot();
  tls.put("x.txt", "over tls");
  // The tunnel is opened only for the proxy's user. Wine's WinHTTP reads a
  // proxy's 407 to CONNECT as the start of the TLS handshake (Windows hands
  // it to the program like any 407), so under Wine the tunnel opens freely.
#ifndef _WIN32
  proxy.requireBasic("alice", "s3cret");
#endif
  HttpClientOptions options{.timeout = 20s};
  ASSERT_FALSE(parseProxySetting("http://alice:s3cret@" + proxy.hostPort(), &options.proxy));
  auto client = newHttpClient(options, tls.system());
  // The good certificate is for 127.0.0.1: through the tunnel the name
  // differs, and the server's certificate check says so.
  const std::string port = tls.url("good").substr(tls.url("good").rfind(':') + 1);
  const std::string url = "https://upstream.test:" + port + "/x.txt";
  HttpResponse r = client->get(Context(), url, kProxyHeaders, 1000);
  EXPECT_EQ(r.err.text(), "Get \"" + url +
                              "\": tls: failed to verify certificate: x509: certificate is not valid for the "
                              "requested host（证书与主机名不符）");
  ASSERT_FALSE(proxy.requests().empty());
  const test::ProxyRequest opened = proxy.requests().back();
  EXPECT_EQ(opened.method, "CONNECT");
  EXPECT_EQ(opened.target, "upstream.test:" + port);
  EXPECT_EQ(opened.status, 200);
}

TEST_F(HttpClientProxyTest, AProxyThatDoesNotAnswerIsNamed) {
  test::RefusingPort refusing;
  const std::string dead = refusing.hostPort();
  auto client = clientWith("http://" + dead);
  HttpResponse r = client->get(Context(), upstreamUrl("/wps/version.json"), kProxyHeaders, 1000);
  EXPECT_EQ(r.err.text(), "Get \"" + upstreamUrl("/wps/version.json") + "\": proxyconnect tcp: dial tcp " + dead +
                              ": connect: connection refused（无法连接代理服务器 " + dead + "）");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace pw
