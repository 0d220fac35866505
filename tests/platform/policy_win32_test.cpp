// The registry's policy values as the service reads them, each type, from
// a key of this test's own (the program's key would reach every service
// that the other tests start meanwhile).
#include "platform/policy_win32.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/wide_win32.h"

namespace pw {
namespace {

class PolicyKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    subkey_ = L"Software\\QuillfenPolicyTest-" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key_,
                                nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    if (key_) ::RegCloseKey(key_);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, subkey_.c_str());
  }

  void set(const wchar_t* name, DWORD type, const void* data, size_t size) {
    ASSERT_EQ(::RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
              ERROR_SUCCESS);
  }
  void setText(const wchar_t* name, DWORD type, std::wstring text) {
    set(name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }

  std::wstring subkey_;
  HKEY key_ = nullptr;
};

TEST_F(PolicyKeyTest, EveryTypeAsItsKind) {
  setText(L"Upstream", REG_SZ, L"https://上游.example/wps");
  setText(L"Expand", REG_EXPAND_SZ, L"%TEMP%\\x");
  static const wchar_t kTrust[] = L"C:\\k\\a.pub\0C:\\k\\b.pub\0";
  set(L"Trust", REG_MULTI_SZ, kTrust, sizeof kTrust);
  const DWORD port = 58771;
  set(L"Port", REG_DWORD, &port, sizeof port);
  const int64_t big = 1LL << 40;
  set(L"Big", REG_QWORD, &big, sizeof big);
  set(L"Blob", REG_BINARY, "\x01\x02", 2);

  const PolicyScope scope = readPolicyKey(HKEY_CURRENT_USER, "HKCU", subkey_);
  ASSERT_FALSE(scope.err) << scope.err.text();
  EXPECT_EQ(scope.where, "HKCU\\" + win::narrow(subkey_));
  ASSERT_EQ(scope.values.size(), 6u);
  std::map<std::string, PolicyValue> byName(scope.values.begin(), scope.values.end());
  EXPECT_EQ(byName["Upstream"].kind, PolicyValue::Kind::kText);
  EXPECT_EQ(byName["Upstream"].text, "https://上游.example/wps");
  EXPECT_EQ(byName["Expand"].text, "%TEMP%\\x");  // not expanded
  EXPECT_EQ(byName["Trust"].kind, PolicyValue::Kind::kTextList);
  EXPECT_EQ(byName["Trust"].texts, (std::vector<std::string>{"C:\\k\\a.pub", "C:\\k\\b.pub"}));
  EXPECT_EQ(byName["Port"].kind, PolicyValue::Kind::kNumber);
  EXPECT_EQ(byName["Port"].number, 58771);
  EXPECT_EQ(byName["Big"].number, 1LL << 40);
  EXPECT_EQ(byName["Blob"].kind, PolicyValue::Kind::kOther);
  EXPECT_EQ(byName["Blob"].text, "注册表类型 3");
}

TEST_F(PolicyKeyTest, AMissingKeyHasNoValues) {
  const PolicyScope scope = readPolicyKey(HKEY_CURRENT_USER, "HKCU", subkey_ + L"\\none");
  EXPECT_FALSE(scope.err);
  EXPECT_TRUE(scope.values.empty());
}

}  // namespace
}  // namespace pw
