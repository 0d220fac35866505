// The machine-wide policy file's reading: each member a value of its kind.
#include <gtest/gtest.h>

#include "platform/policy.h"

namespace pw {
namespace {

TEST(PolicyJsonTest, MembersBecomeValuesOfTheirKinds) {
  const PolicyScope scope = readPolicyJson(
      "/etc/p.json", R"({"Upstream": "https://a/wps", "Port": 58771, "Trust": ["/k/a.pub", "/k/b.pub"],
                        "Early": true, "Mixed": ["a", 1], "Big": 1e3, "Nothing": null, "Object": {}})");
  ASSERT_FALSE(scope.err) << scope.err.text();
  EXPECT_EQ(scope.where, "/etc/p.json");
  ASSERT_EQ(scope.values.size(), 8u);
  EXPECT_EQ(scope.values[0].first, "Upstream");
  EXPECT_EQ(scope.values[0].second.kind, PolicyValue::Kind::kText);
  EXPECT_EQ(scope.values[0].second.text, "https://a/wps");
  EXPECT_EQ(scope.values[1].second.kind, PolicyValue::Kind::kNumber);
  EXPECT_EQ(scope.values[1].second.number, 58771);
  EXPECT_EQ(scope.values[2].second.kind, PolicyValue::Kind::kTextList);
  EXPECT_EQ(scope.values[2].second.texts, (std::vector<std::string>{"/k/a.pub", "/k/b.pub"}));
  const char* others[] = {"JSON 布尔值", "含有非文本项的 JSON 数组", "超出范围或带小数的 JSON 数", "JSON null", "JSON 对象"};
  for (size_t i = 0; i < std::size(others); ++i) {
    EXPECT_EQ(scope.values[3 + i].second.kind, PolicyValue::Kind::kOther);
    EXPECT_EQ(scope.values[3 + i].second.text, others[i]);
  }
}

TEST(PolicyJsonTest, AFileThatIsNoObjectIsAnError) {
  for (const char* bytes : {"", "[1]", "{\"Port\": 1, \"Port\": 2}", "{\"Port\": 1", "\"x\""}) {
    SCOPED_TRACE(bytes);
    const PolicyScope scope = readPolicyJson("/etc/p.json", bytes);
    EXPECT_TRUE(scope.err);
    EXPECT_TRUE(scope.values.empty());
  }
}

}  // namespace
}  // namespace pw
