#include "platform/proxy_setting.h"

#include <gtest/gtest.h>

namespace pw {
namespace {

TEST(ProxySettingTest, ReadsAutoDirectAndProxyAddresses) {
  using Mode = ProxySetting::Mode;
  struct Case {
    std::string text;
    Mode mode;
    std::string proxy;  // the fixed proxy as scheme://userinfo@host:port
  };
  const Case cases[] = {
      {"auto", Mode::kAuto, ""},
      {"direct", Mode::kDirect, ""},
      {"Direct", Mode::kDirect, ""},
      {"AUTO", Mode::kAuto, ""},
      {"http://proxy.corp:3128", Mode::kFixed, "http://proxy.corp:3128"},
      {"proxy.corp:3128", Mode::kFixed, "http://proxy.corp:3128"},
      {"proxy.corp", Mode::kFixed, "http://proxy.corp:80"},
      {"http://proxy.corp:3128/", Mode::kFixed, "http://proxy.corp:3128"},
      {"http://user:pa%40ss@proxy.corp:3128", Mode::kFixed, "http://user:pa%40ss@proxy.corp:3128"},
  };
  for (const auto& c : cases) {
    ProxySetting s;
    Error err = parseProxySetting(c.text, &s);
    ASSERT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_EQ(s.mode, c.mode) << c.text;
    if (c.mode != Mode::kFixed) continue;
    const std::string shown =
        s.fixed.scheme + "://" + (s.fixed.userinfo.empty() ? "" : s.fixed.userinfo + "@") + s.fixed.hostPort();
    EXPECT_EQ(shown, c.proxy) << c.text;
  }
}

TEST(ProxySettingTest, RefusesWhatTheClientCannotUseWithoutShowingThePassword) {
  struct Case {
    std::string text, why;
  };
  const Case cases[] = {
      {"", "代理地址无法解析"},
      {"https://proxy.corp:443", "不支持 https 代理"},
      {"socks5://proxy.corp:1080", "不支持 socks5 代理"},
      {"http://proxy.corp:3128/path", "代理地址不能带路径"},
      {"http://user:secret@proxy.corp:3128/x?y", "代理地址不能带路径"},
      {"http://proxy.corp:99999", "端口无效"},
      {"http://proxy.corp:0", "端口无效"},
      {"http://:3128", "代理地址无法解析"},
  };
  for (const auto& c : cases) {
    ProxySetting s;
    Error err = parseProxySetting(c.text, &s);
    EXPECT_EQ(err.text(), "-proxy 应为 auto、direct 或 http://主机:端口（" + c.why + "）") << c.text;
    EXPECT_EQ(err.text().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace pw
