#include "platform/proxy_env.h"

#include <gtest/gtest.h>

#include <map>

namespace pw {
namespace {

std::string proxyText(const ProxyEnv& env, const std::string& url) {
  HttpUrl u;
  Error err = parseHttpUrl(url, &u);
  EXPECT_FALSE(err) << err.text();
  std::optional<HttpUrl> p = proxyFor(env, u);
  return p ? p->scheme + "://" + (p->userinfo.empty() ? "" : p->userinfo + "@") + p->hostPort() : "direct";
}

TEST(ProxyEnvTest, ReadsUpperCaseFirstThenLowerCase) {
  struct Case {
    std::map<std::string, std::string> vars;
    ProxyEnv want;
  };
  const Case cases[] = {
      {{}, {"", "", ""}},
      {{{"HTTP_PROXY", "U"}, {"http_proxy", "l"}}, {"U", "", ""}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "l"}}, {"l", "", ""}},
      {{{"https_proxy", "s"}, {"no_proxy", "n"}}, {"", "s", "n"}},
      {{{"HTTPS_PROXY", "S"}, {"https_proxy", "s"}, {"NO_PROXY", "N"}, {"no_proxy", "n"}}, {"", "S", "N"}},
  };
  for (const auto& c : cases) {
    ProxyEnv got = ProxyEnv::fromLookup([&](const char* name) {
      auto it = c.vars.find(name);
      return it == c.vars.end() ? std::string() : it->second;
    });
    EXPECT_EQ(got.httpProxy, c.want.httpProxy);
    EXPECT_EQ(got.httpsProxy, c.want.httpsProxy);
    EXPECT_EQ(got.noProxy, c.want.noProxy);
  }
}

TEST(ProxyEnvTest, PicksTheProxyByScheme) {
  struct Case {
    ProxyEnv env;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {{"http://hp:3128", "https://sp:8443", ""}, "http://example.com/x", "http://hp:3128"},
      {{"http://hp:3128", "https://sp:8443", ""}, "https://example.com/x", "https://sp:8443"},
      {{"http://hp:3128", "", ""}, "https://example.com/x", "direct"},
      {{"", "sp:8443", ""}, "http://example.com/x", "direct"},
      // A value without a scheme means http://, and the port defaults by scheme.
      {{"", "sp:8443", ""}, "https://example.com/x", "http://sp:8443"},
      {{"proxy.corp", "", ""}, "http://example.com/", "http://proxy.corp:80"},
      {{"", "https://proxy.corp", ""}, "https://example.com/", "https://proxy.corp:443"},
      {{"socks5://s", "", ""}, "http://example.com/", "socks5://s:1080"},
      {{"http://u:p@hp:1", "", ""}, "http://example.com/", "http://u:p@hp:1"},
      // A value that does not parse even with http:// in front is ignored.
      {{"p\x7f:1", "", ""}, "http://example.com/", "direct"},
      {{"http://", "", ""}, "http://example.com/", "direct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyText(c.env, c.url), c.want) << c.url << " via " << c.env.httpProxy << c.env.httpsProxy;
  }
}

TEST(ProxyEnvTest, NeverProxiesLoopback) {
  const ProxyEnv env{"http://hp:3128", "http://hp:3128", ""};
  for (const char* url : {"http://localhost:58770/", "https://localhost/", "http://127.0.0.1/", "http://127.9.8.7:1/",
                          "http://[::1]:80/", "http://[::ffff:127.0.0.1]/"}) {
    EXPECT_EQ(proxyText(env, url), "direct") << url;
  }
  // Not loopback: a name that only looks like it, and a neighbouring address.
  for (const char* url : {"http://localhost.example/", "http://128.0.0.1/", "http://[::2]/"}) {
    EXPECT_EQ(proxyText(env, url), "http://hp:3128") << url;
  }
}

TEST(ProxyEnvTest, NoProxyMatchesHostsDomainsAddressesAndRanges) {
  struct Case {
    std::string noProxy;
    std::string url;
    bool direct;
  };
  const Case cases[] = {
      {"*", "http://anything.example/", true},
      {"a.example, *", "http://other.example/", true},
      // A bare name matches itself and its subdomains, not a longer name.
      {"example.com", "http://example.com/", true},
      {"example.com", "http://www.example.com/", true},
      {"example.com", "http://notexample.com/", false},
      // A leading "." or "*." matches subdomains only.
      {".example.com", "http://www.example.com/", true},
      {".example.com", "http://example.com/", false},
      {"*.example.com", "http://a.b.example.com/", true},
      {"*.example.com", "http://example.com/", false},
      // Entries are trimmed and compared without regard to case.
      {" other.org ,  Example.COM ", "http://EXAMPLE.com/", true},
      {",,", "http://example.com/", false},
      // With a port, only that port matches; the URL's default port counts.
      {"example.com:8080", "http://example.com:8080/", true},
      {"example.com:8080", "http://example.com/", false},
      {"example.com:443", "https://example.com/", true},
      {"example.com:80", "https://example.com/", false},
      // IP addresses and CIDR ranges.
      {"192.168.1.1", "http://192.168.1.1/", true},
      {"192.168.1.1", "http://192.168.1.2/", false},
      {"192.168.1.1:8080", "http://192.168.1.1:8080/", true},
      {"192.168.1.1:8080", "http://192.168.1.1/", false},
      {"10.0.0.0/8", "http://10.200.3.4/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"10.1.2.3/16", "http://10.1.99.1/", true},
      {"2001:db8::/32", "http://[2001:db8:0:1::5]/", true},
      {"2001:db8::/32", "http://[2001:db9::1]/", false},
      {"2001:db8::1", "http://[2001:db8::1]:8080/", true},
      {"[2001:db8::1]:443", "https://[2001:db8::1]/", true},
      {"[2001:db8::1]:443", "http://[2001:db8::1]/", false},
      // A range does not match a host name, nor an entry without a host.
      {"10.0.0.0/8", "http://ten.example/", false},
      {":80", "http://example.com/", false},
  };
  for (const auto& c : cases) {
    const ProxyEnv env{"http://hp:3128", "http://hp:3128", c.noProxy};
    EXPECT_EQ(proxyText(env, c.url) == "direct", c.direct) << "NO_PROXY=" << c.noProxy << " url=" << c.url;
  }
}

}  // namespace
}  // namespace pw
