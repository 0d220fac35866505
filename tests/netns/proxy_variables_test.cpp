// The proxy variables and serve's -proxy setting, on every platform.
#include <gtest/gtest.h>


#include "netns/proxy_checks.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace pw {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

// Googletest builds a new fixture for each test, so each one starts with its own upstream and its
// own proxy log.
class ProxyVariablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes googletest skip the test body, so outside the private network a
    // test stops with this message instead of failing on name lookups.
    ASSERT_TRUE(test::inPrivateNetwork());
    proxy.mapHost("upstream.test");
  }

  std::unique_ptr<HttpClient> client(const std::string& setting = "auto") {
    HttpClientOptions options{.timeout = 20s};
    // Checked with EXPECT because ASSERT returns without a value, which a function returning a
    // client cannot do.
    Error err = parseProxySetting(setting, &options.proxy);
    EXPECT_FALSE(err) << err.text();
    return newHttpClient(options);
  }

  test::NamedUpstream upstream;
  test::TestProxy proxy;
  // Each test starts without proxy variables of its own.
  ScopedEnv vars[6] = {{"HTTP_PROXY", ""}, {"http_proxy", ""}, {"HTTPS_PROXY", ""},
                       {"https_proxy", ""}, {"NO_PROXY", ""},   {"no_proxy", ""}};
};

TEST_F(ProxyVariablesTest, TheVariablesDecideAsTheyAlwaysHave) {
  const std::string viaProxy = "http://" + proxy.hostPort();
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> vars;
    bool proxied;
  };
  // The http_proxy case gives a bare host:port without a scheme and must be proxied too. The
  // upstream is plain http, so a proxy set for https alone leaves it direct.
  const Case cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", viaProxy}}, true},
      {"http_proxy", {{"http_proxy", proxy.hostPort()}}, true},
      {"NO_PROXY names the host", {{"HTTP_PROXY", viaProxy}, {"NO_PROXY", "upstream.test"}}, false},
      {"NO_PROXY names its domain", {{"HTTP_PROXY", viaProxy}, {"NO_PROXY", ".test"}}, false},
      {"only an https proxy", {{"HTTPS_PROXY", viaProxy}}, false},
#ifndef _WIN32
      // Linux programs go by the variables alone.
      {"none", {}, false},
#endif
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so that one case's variables do not reach the next.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : c.vars) set.push_back(std::make_unique<ScopedEnv>(name, value));
    // The tally counts only requests added during this call: after two proxied cases the log holds
    // 10, and the NO_PROXY case still yields 10 - 10 = 0.
    test::CheckTally t = test::runChecks(*client(), upstream, proxy, 5);
    EXPECT_EQ(t.ok, 5) << c.name << ": " << t.error;
    EXPECT_EQ(t.viaProxy, c.proxied ? 5 : 0) << c.name;
  }
}

TEST_F(ProxyVariablesTest, TheSettingOverridesTheVariables) {
  // Nothing listens there, so a check that still followed the variable would fail to connect and
  // lower the ok count.
  ScopedEnv dead("HTTP_PROXY", "http://" + test::deadHostPort());
  test::CheckTally direct = test::runChecks(*client("direct"), upstream, proxy, 5);
  EXPECT_EQ(direct.ok, 5) << direct.error;
  EXPECT_EQ(direct.viaProxy, 0);

  test::CheckTally fixed = test::runChecks(*client("http://" + proxy.hostPort()), upstream, proxy, 5);
  EXPECT_EQ(fixed.ok, 5) << fixed.error;
  EXPECT_EQ(fixed.viaProxy, 5);
}

TEST_F(ProxyVariablesTest, ANameThatDoesNotResolveIsNamed) {
  // The port is the live upstream's, which leaves the name as the only thing that can fail.
  const std::string url = "http://nowhere.test:" + std::to_string(upstream.up.port()) + "/wps/version.json";
  HttpResponse r = client("direct")->get(Context(), url, {}, 1000);
  EXPECT_EQ(r.err.text(), "Get \"" + url + "\": dial tcp: lookup nowhere.test: no such host（域名无法解析）");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace pw
