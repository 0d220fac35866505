#include <windows.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "platform/policy_win32.h"
#include "platform/wide_win32.h"

namespace pw {
namespace {

constexpr wchar_t kPolicyKey[] = L"Software\\Policies\\Quillfen\\PageWick";

// A registry text without the terminating NULs that a writer may leave.
std::wstring_view trimNuls(std::wstring_view text) {
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return text;
}

PolicyValue policyValueOf(DWORD type, const std::vector<BYTE>& data) {
  PolicyValue value;
  const std::wstring_view wide(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      value.kind = PolicyValue::Kind::kText;
      value.text = win::narrow(trimNuls(wide));
      return value;
    case REG_MULTI_SZ: {
      value.kind = PolicyValue::Kind::kTextList;
      std::wstring_view rest = trimNuls(wide);
      while (!rest.empty()) {
        const size_t end = std::min(rest.find(L'\0'), rest.size());
        value.texts.push_back(win::narrow(rest.substr(0, end)));
        rest.remove_prefix(std::min(end + 1, rest.size()));
      }
      return value;
    }
    case REG_DWORD:
      if (data.size() != sizeof(DWORD)) break;
      value.kind = PolicyValue::Kind::kNumber;
      value.number = *reinterpret_cast<const DWORD*>(data.data());
      return value;
    case REG_QWORD:
      if (data.size() != sizeof(int64_t) || *reinterpret_cast<const int64_t*>(data.data()) < 0) break;
      value.kind = PolicyValue::Kind::kNumber;
      value.number = *reinterpret_cast<const int64_t*>(data.data());
      return value;
  }
  value.text = format("注册表类型 %d", static_cast<int64_t>(type));
  return value;
}

// Owns an open key.
class KeyHandle {
 public:
  ~KeyHandle() {
    if (key_) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

PolicyScope readPolicyKey(HKEY root, const std::string& rootName, const std::wstring& subkey) {
  PolicyScope scope;
  scope.where = rootName + "\\" + win::narrow(subkey);
  KeyHandle key;
  LSTATUS status = ::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_QUERY_VALUE, key.out());
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return scope;
  DWORD count = 0, maxName = 0, maxData = 0;
  if (status == ERROR_SUCCESS) {
    status = ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName,
                                &maxData, nullptr, nullptr);
  }
  if (status != ERROR_SUCCESS) {
    scope.err = newError(std::error_code(static_cast<int>(status), win::systemCategory()).message());
    return scope;
  }
  // A value written between the look at the sizes and its reading is
  // skipped: it counts at the next start.
  for (DWORD i = 0; i < count; ++i) {
    std::wstring name(maxName + 1, L'\0');
    DWORD nameLength = maxName + 1, type = 0, dataSize = maxData;
    std::vector<BYTE> data(maxData);
    if (::RegEnumValueW(key.get(), i, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize) !=
        ERROR_SUCCESS) {
      continue;
    }
    data.resize(dataSize);
    name.resize(nameLength);
    scope.values.emplace_back(win::narrow(name), policyValueOf(type, data));
  }
  return scope;
}

namespace {

class RegistryPolicies : public PolicySource {
 public:
  std::vector<PolicyScope> scopes() override {
    return {readPolicyKey(HKEY_LOCAL_MACHINE, "HKLM", kPolicyKey),
            readPolicyKey(HKEY_CURRENT_USER, "HKCU", kPolicyKey)};
  }
};

}  // namespace

std::unique_ptr<PolicySource> systemPolicySource() { return std::make_unique<RegistryPolicies>(); }

}  // namespace pw
