#include "platform/proxy_system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pw::http_detail {
namespace {

HttpUrl url(const std::string& text) {
  HttpUrl u;
  Error err = parseHttpUrl(text, &u);
  EXPECT_FALSE(err) << err.text();
  return u;
}

std::string shown(const std::vector<ProxyWay>& ways) {
  std::string out;
  for (const ProxyWay& w : ways) out += (out.empty() ? "" : " ") + (w ? w->hostPort() : std::string("DIRECT"));
  return out;
}

TEST(SystemProxyRulesTest, ManualProxyTakesTheSchemesEntryElseTheCommonOne) {
  struct Case {
    std::string list, url, want;
  };
  const Case cases[] = {
      {"proxy.corp:8080", "http://a.example/", "proxy.corp:8080"},
      {"proxy.corp:8080", "https://a.example/", "proxy.corp:8080"},
      {"proxy.corp", "http://a.example/", "proxy.corp:80"},
      {"http://proxy.corp:3128", "https://a.example/", "proxy.corp:3128"},
      {"http=hp:1;https=sp:2", "https://a.example/", "sp:2"},
      {"http=hp:1;https=sp:2", "http://a.example/", "hp:1"},
      {"HTTPS=sp:2", "https://a.example/", "sp:2"},
      // Only other schemes' entries: this scheme goes direct.
      {"http=hp:1", "https://a.example/", "DIRECT"},
      {"socks=s:1080", "http://a.example/", "DIRECT"},
      {"", "http://a.example/", "DIRECT"},
      // A proxy of a kind the client cannot speak to is none.
      {"https://sp:443", "https://a.example/", "DIRECT"},
  };
  for (const auto& c : cases) {
    std::optional<HttpUrl> p = manualProxy(c.list, url(c.url));
    EXPECT_EQ(p ? p->hostPort() : "DIRECT", c.want) << c.list << " for " << c.url;
  }
}

TEST(SystemProxyRulesTest, BypassListNamesHostsByPatternSchemeAndPort) {
  struct Case {
    std::string list, url;
    bool bypassed;
  };
  const Case cases[] = {
      {"<local>", "http://intranet/", true},
      {"<local>", "http://intranet.corp/", false},
      {"*.corp.example", "http://a.b.corp.example/", true},
      {"*.corp.example", "http://corp.example/", false},
      {"10.*", "http://10.1.2.3/", true},
      {"10.*", "http://110.1.2.3/", false},
      {"upstream.test", "http://upstream.test:8080/", true},
      {"upstream.test", "http://upstream.test.evil/", false},
      {"UPSTREAM.Test", "http://upstream.TEST/", true},
      {"upstream.test:8080", "http://upstream.test:8080/", true},
      {"upstream.test:8080", "http://upstream.test/", false},
      {"https://upstream.test", "https://upstream.test/", true},
      {"https://upstream.test", "http://upstream.test/", false},
      {"[2001:db8::1]", "http://[2001:db8::1]:80/", true},
      {"a.example; b.example, upstream.test  c.example", "http://upstream.test/", true},
      {"*", "http://anything.example/", true},
      {"<-loopback>;;", "http://upstream.test/", false},
      {"", "http://upstream.test/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassNames(c.list, url(c.url)), c.bypassed) << c.list << " for " << c.url;
  }
}

TEST(SystemProxyRulesTest, ScriptAnswersBecomeWaysInOrder) {
  struct Case {
    std::string answer, want;
  };
  const Case cases[] = {
      {"PROXY a.corp:8080; DIRECT", "a.corp:8080 DIRECT"},
      {"PROXY a:1; PROXY b:2", "a:1 b:2"},
      {"proxy a:1;direct", "a:1 DIRECT"},
      {"HTTP a:1", "a:1"},
      {"DIRECT", "DIRECT"},
      // The system's own form of a list, separated by ";" or blanks.
      {"a:1;b:2", "a:1 b:2"},
      {"a:1 b:2", "a:1 b:2"},
      {"http=a:1", "a:1"},
      // What the client cannot use is left out, and so is a repeat.
      {"SOCKS s:1080; PROXY a:1", "a:1"},
      {"HTTPS h:443", ""},
      {"PROXY a:1; PROXY a:1; DIRECT; DIRECT", "a:1 DIRECT"},
      {"PROXY a:1; PROXY b:1; PROXY c:1; PROXY d:1; PROXY e:1", "a:1 b:1 c:1 d:1"},
      {"", ""},
      {" ; ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(parseProxyAnswer(c.answer)), c.want) << c.answer;
}

// A script runner that answers from a table and records what it was asked.
struct Scripts {
  std::map<std::string, ScriptAnswer> answers;  // "" for automatic detection
  std::vector<std::string> asked;
  RunScript runner() {
    return [this](const std::string& scriptUrl) {
      asked.push_back(scriptUrl.empty() ? "detect" : scriptUrl);
      auto it = answers.find(scriptUrl);
      return it == answers.end() ? ScriptAnswer{.failure = "no script"} : it->second;
    };
  }
};

TEST(SystemProxyRulesTest, DetectionThenScriptThenManualProxyThenDirect) {
  const ScriptAnswer detected{.ran = true, .proxies = "PROXY wpad:1"};
  const ScriptAnswer scripted{.ran = true, .proxies = "PROXY pac:2; DIRECT"};
  const ScriptAnswer noDetection{.failure = "自动检测未在网络上找到代理脚本"};
  const ScriptAnswer unreachable{.failure = "代理自动配置脚本 http://pac/p.pac 无法下载"};
  const ScriptAnswer socksOnly{.ran = true, .proxies = "SOCKS s:1080"};
  struct Case {
    std::string name;
    SystemProxySettings settings;
    std::map<std::string, ScriptAnswer> answers;
    std::string ways, origin, fallback, asked;
  };
  const SystemProxySettings all{.autoDetect = true, .scriptUrl = "http://pac/p.pac", .proxy = "manual:3", .bypass = ""};
  const Case cases[] = {
      {"detection answers", all, {{"", detected}}, "wpad:1", "自动检测到的代理脚本", "", "detect"},
      {"then the script", all, {{"", noDetection}, {"http://pac/p.pac", scripted}}, "pac:2 DIRECT",
       "代理自动配置脚本 http://pac/p.pac", "", "detect http://pac/p.pac"},
      {"then the manual proxy", all, {{"", noDetection}, {"http://pac/p.pac", unreachable}}, "manual:3",
       "系统设置的手动代理", "自动检测未在网络上找到代理脚本；代理自动配置脚本 http://pac/p.pac 无法下载",
       "detect http://pac/p.pac"},
      {"then direct", {.autoDetect = false, .scriptUrl = "http://pac/p.pac", .proxy = "", .bypass = ""},
       {{"http://pac/p.pac", unreachable}}, "DIRECT", "直接连接", "代理自动配置脚本 http://pac/p.pac 无法下载",
       "http://pac/p.pac"},
      {"a script that says nothing means direct", {.autoDetect = false, .scriptUrl = "http://pac/p.pac", .proxy = "m:1", .bypass = ""},
       {{"http://pac/p.pac", ScriptAnswer{.ran = true, .proxies = ""}}}, "DIRECT",
       "代理自动配置脚本 http://pac/p.pac", "", "http://pac/p.pac"},
      {"an answer of no use", {.autoDetect = false, .scriptUrl = "http://pac/p.pac", .proxy = "m:1", .bypass = ""},
       {{"http://pac/p.pac", socksOnly}}, "m:1", "系统设置的手动代理",
       "代理自动配置脚本 http://pac/p.pac 给出的代理都无法使用（SOCKS s:1080）", "http://pac/p.pac"},
      {"the bypass list", {.autoDetect = false, .scriptUrl = "", .proxy = "m:1", .bypass = "*.test"}, {}, "DIRECT",
       "系统设置的代理例外", "", ""},
      {"nothing set", {}, {}, "DIRECT", "系统设置不用代理", "", ""},
  };
  for (const auto& c : cases) {
    Scripts scripts{.answers = c.answers, .asked = {}};
    ProxyRoute r = systemRoute(c.settings, url("http://upstream.test/wps"), scripts.runner());
    std::string asked;
    for (const auto& a : scripts.asked) asked += (asked.empty() ? "" : " ") + a;
    EXPECT_EQ(shown(r.ways), c.ways) << c.name;
    EXPECT_EQ(r.origin, c.origin) << c.name;
    EXPECT_EQ(r.fallback, c.fallback) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

}  // namespace
}  // namespace pw::http_detail
