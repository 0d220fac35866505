// serve's settings: flags, overridden by policies, the machine's scope
// before the user's, malformed values ignored with a note.
#include "main/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace pw {
namespace {

constexpr char kMachine[] = "HKLM\\Software\\Policies\\Quillfen\\PageWick";
constexpr char kUser[] = "HKCU\\Software\\Policies\\Quillfen\\PageWick";

PolicyValue text(std::string value) {
  PolicyValue v;
  v.kind = PolicyValue::Kind::kText;
  v.text = std::move(value);
  return v;
}
PolicyValue number(int64_t value) {
  PolicyValue v;
  v.kind = PolicyValue::Kind::kNumber;
  v.number = value;
  return v;
}
PolicyValue list(std::vector<std::string> values) {
  PolicyValue v;
  v.kind = PolicyValue::Kind::kTextList;
  v.texts = std::move(values);
  return v;
}

// Fixed scopes, the strongest first.
class FixedPolicies : public PolicySource {
 public:
  explicit FixedPolicies(std::vector<PolicyScope> scopes) : scopes_(std::move(scopes)) {}
  std::vector<PolicyScope> scopes() override { return scopes_; }

 private:
  std::vector<PolicyScope> scopes_;
};

PolicyScope scope(std::string where, std::vector<std::pair<std::string, PolicyValue>> values) {
  PolicyScope s;
  s.where = std::move(where);
  s.values = std::move(values);
  return s;
}

// serve's flags parsed from `args`, then the policies.
SettingsRead read(const std::vector<std::string>& args, std::vector<PolicyScope> scopes) {
  FlagSet set("serve");
  set.setOutput([](std::string_view) {});
  const ServeFlags flags = defineServeFlags(set);
  EXPECT_FALSE(set.parse(args));
  FixedPolicies policies(std::move(scopes));
  return readSettings(set, flags, policies);
}

TEST(SettingsTest, MachineBeatsUserBeatsFlag) {
  const SettingsRead both = read({"-upstream", "http://flag/wps", "-port", "1234"},
                                 {scope(kMachine, {{"Upstream", text("https://machine/wps")}}),
                                  scope(kUser, {{"Upstream", text("https://user/wps")}, {"Port", number(4321)}})});
  EXPECT_EQ(both.settings.upstream.value, "https://machine/wps");
  EXPECT_EQ(both.settings.upstream.origin.kind, SettingOrigin::Kind::kPolicy);
  EXPECT_EQ(both.settings.upstream.origin.where, kMachine);
  EXPECT_EQ(both.settings.port.value, 4321);
  EXPECT_EQ(both.settings.port.origin.where, kUser);
  // Each value taken is noted once, with its place; the beaten one is not.
  EXPECT_EQ(both.notes, (std::vector<std::string>{
                            std::string("采用策略 Upstream = https://machine/wps（") + kMachine + "）",
                            std::string("采用策略 Port = 4321（") + kUser + "）",
                        }));

  const SettingsRead user = read({"-upstream", "http://flag/wps"}, {scope(kMachine, {}),
                                                                    scope(kUser, {{"upstream", text("https://user/wps")}})});
  EXPECT_EQ(user.settings.upstream.value, "https://user/wps");
  EXPECT_EQ(user.settings.upstream.origin.where, kUser);

  const SettingsRead none = read({"-upstream", "http://flag/wps"}, {scope(kMachine, {}), scope(kUser, {})});
  EXPECT_EQ(none.settings.upstream.value, "http://flag/wps");
  EXPECT_EQ(none.settings.upstream.origin.kind, SettingOrigin::Kind::kFlag);
  EXPECT_EQ(none.settings.port.origin.kind, SettingOrigin::Kind::kDefault);
  EXPECT_EQ(none.settings.port.value, 58770);
  EXPECT_TRUE(none.notes.empty());
}

TEST(SettingsTest, EveryValueOfItsKinds) {
  const SettingsRead got = read({}, {scope(kUser, {{"Port", text("58771")},
                                                  {"Trust", list({"C:\\k\\a.pub", " C:\\k\\b.pub ", ""})},
                                                  {"Proxy", text("http://proxy.corp:8080")},
                                                  {"Channel", text("beta")}})});
  EXPECT_EQ(got.settings.port.value, 58771);
  EXPECT_EQ(got.settings.trust.value, "C:\\k\\a.pub,C:\\k\\b.pub");
  EXPECT_EQ(got.settings.proxy.value, "http://proxy.corp:8080");
  EXPECT_EQ(got.settings.channel.value, "beta");
  for (const auto* s : {&got.settings.port.origin, &got.settings.trust.origin, &got.settings.proxy.origin,
                        &got.settings.channel.origin}) {
    EXPECT_EQ(s->kind, SettingOrigin::Kind::kPolicy);
  }
  EXPECT_EQ(read({}, {scope(kUser, {{"Trust", text("/k/a.pub,/k/b.pub")}})}).settings.trust.value,
            "/k/a.pub,/k/b.pub");
  // The span of the periodic checks as text or seconds; the pilot ring's
  // check box as a number.
  const SettingsRead rollout = read({}, {scope(kUser, {{"CheckEvery", text("30m")}, {"Early", number(1)}})});
  EXPECT_EQ(rollout.settings.checkEvery.value, std::chrono::minutes(30));
  EXPECT_TRUE(rollout.settings.early.value);
  EXPECT_EQ(rollout.notes, (std::vector<std::string>{std::string("采用策略 CheckEvery = 30m（") + kUser + "）",
                                                     std::string("采用策略 Early = 1（") + kUser + "）"}));
  EXPECT_EQ(read({}, {scope(kUser, {{"CheckEvery", number(7200)}})}).settings.checkEvery.value, std::chrono::hours(2));
  EXPECT_EQ(read({}, {scope(kUser, {{"CheckEvery", number(0)}})}).settings.checkEvery.value, std::chrono::seconds(0));
}

TEST(SettingsTest, ProxyPasswordStaysOutOfTheNote) {
  const SettingsRead got = read({}, {scope(kUser, {{"Proxy", text("http://me:secret@proxy:8080")}})});
  EXPECT_EQ(got.settings.proxy.value, "http://me:secret@proxy:8080");
  ASSERT_EQ(got.notes.size(), 1u);
  EXPECT_EQ(got.notes[0], std::string("采用策略 Proxy = http://me:***@proxy:8080（") + kUser + "）");
}

// A malformed value is ignored: the flag's value stands, and the note
// names the value, its place and what is wrong.
TEST(SettingsTest, MalformedValuesAreIgnoredAndNoted) {
  struct Case {
    std::string name;
    PolicyValue value;
    std::string reason;
  };
  const Case cases[] = {
      {"Upstream", text("ftp://x"), "须是以 http:// 或 https:// 开头、不含空格的地址：\"ftp://x\""},
      {"Upstream", text("https://a b"), "须是以 http:// 或 https:// 开头、不含空格的地址：\"https://a b\""},
      {"Upstream", text("https://a\nb"), "含有控制字符（换行、制表符等）"},
      {"Upstream", number(1), "须是文本，而这里是整数"},
      {"Port", text("abc"), "须是 1 到 65535 的整数：abc"},
      {"Port", text("0100"), "须是 1 到 65535 的整数：0100"},
      {"Port", number(0), "须是 1 到 65535 的整数：0"},
      {"Port", number(65536), "须是 1 到 65535 的整数：65536"},
      {"Port", list({"1"}), "须是整数，而这里是文本列表"},
      {"Trust", text(""), "没有给出公钥文件"},
      {"Trust", list({"a,b"}), "列表中的路径不能含有逗号：\"a,b\""},
      {"Channel", text("../x"), "非法渠道名 \"../x\""},
      {"CheckEvery", text("4"), "须是 0 或形如 4h、30m 的时长：\"4\""},
      {"CheckEvery", text("500ms"), "-check-every 须为 0（只在启动时校验）或至少 1s"},
      {"CheckEvery", number(-1), "须是 0 到 31622400 的秒数：-1"},
      {"Early", number(2), "须是 0 或 1：2"},
      {"Early", text("yes"), "须是 0、1、true 或 false：\"yes\""},
      {"Proxy", PolicyValue{PolicyValue::Kind::kOther, "注册表类型 3", {}, 0}, "须是文本，而这里是注册表类型 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.reason);
    const SettingsRead got = read({"-upstream", "http://flag/wps", "-port", "1234", "-channel", "stable"},
                                  {scope(kUser, {{c.name, c.value}})});
    EXPECT_EQ(got.notes, std::vector<std::string>{"忽略策略 " + c.name + "（" + kUser + "）：" + c.reason});
    EXPECT_EQ(got.settings.upstream.value, "http://flag/wps");
    EXPECT_EQ(got.settings.port.value, 1234);
    EXPECT_EQ(got.settings.channel.value, "stable");
    EXPECT_EQ(got.settings.trust.value, "");
    EXPECT_EQ(got.settings.proxy.value, "auto");
  }
  // A proxy the flag would refuse is refused with the flag's reason.
  const SettingsRead proxy = read({}, {scope(kUser, {{"Proxy", text("socks5://p:1")}})});
  ASSERT_EQ(proxy.notes.size(), 1u);
  EXPECT_TRUE(proxy.notes[0].starts_with(std::string("忽略策略 Proxy（") + kUser + "）：")) << proxy.notes[0];
  EXPECT_EQ(proxy.settings.proxy.origin.kind, SettingOrigin::Kind::kDefault);
}

TEST(SettingsTest, MalformedMachineValueLeavesTheUsersToCount) {
  const SettingsRead got = read({}, {scope(kMachine, {{"Port", text("x")}}), scope(kUser, {{"Port", number(9000)}})});
  EXPECT_EQ(got.settings.port.value, 9000);
  EXPECT_EQ(got.settings.port.origin.where, kUser);
  EXPECT_EQ(got.notes.size(), 2u);
}

TEST(SettingsTest, UnknownValuesAndUnreadableScopesAreNoted) {
  PolicyScope broken = scope(kMachine, {});
  broken.err = newError("拒绝访问。");
  const SettingsRead got = read({}, {broken, scope(kUser, {{"Cache", text("C:\\x")}})});
  EXPECT_EQ(got.notes, (std::vector<std::string>{
                           std::string("无法读取策略 ") + kMachine + "：拒绝访问。",
                           std::string("忽略策略 Cache（") + kUser + "）：不是本程序读取的值",
                       }));
  EXPECT_EQ(got.settings.cache.origin.kind, SettingOrigin::Kind::kDefault);
}

}  // namespace
}  // namespace pw
