/*
 * Builds the current user's proxy settings as one binary string, stores it in the registry and has
 * WinHTTP read it back. The constructor captures the value found there, set() may then replace it
 * repeatedly, and the destructor restores what was captured. The settings belong to the user, not
 * to the object, so objects with overlapping lifetimes overwrite each other's settings.
 */
#include "support/internet_settings_win32.h"

#include <windows.h>
#include <winhttp.h>

#include <cstdint>

#include "platform/wide_win32.h"

namespace pw::test {
namespace {

const wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t kValue[] = L"DefaultConnectionSettings";

// What the value's flags say: a direct connection is always allowed.
constexpr uint32_t kDirect = 1, kManualProxy = 2, kScript = 4, kDetect = 8;

// Lowest byte first, whatever the machine's own order: 0x1234 is appended as 34 12 00 00.
void putWord(std::string& out, uint32_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

void putText(std::string& out, const std::string& text) {
  putWord(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// The inverse of putWord(). The caller must make sure that four bytes exist from `at`; the cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended into the higher ones.
uint32_t wordAt(const std::string& bytes, size_t at) {
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return n;
}

// Takes ownership of a string WinHTTP allocated, which its caller has to free. Null becomes "", so
// an absent setting compares equal to an empty option.
std::string takeGlobal(LPWSTR text) {
  if (!text) return "";
  std::string out = win::narrow(text);
  GlobalFree(text);
  return out;
}

std::optional<std::string> readValue() {
  DWORD size = 0;
  // Without a buffer the call only reports the size needed, which the second call then fills.
  if (RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_BINARY, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::string bytes(size, '\0');
  if (RegGetValueW(HKEY_CURRENT_USER, kKey, kValue, RRF_RT_REG_BINARY, nullptr, bytes.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

bool writeValue(const std::string& bytes) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LONG rc = RegSetValueExW(key, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size()));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

}  // namespace

InternetSettings::InternetSettings() {
  HKEY key = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ, nullptr, &key, &disposition) == ERROR_SUCCESS) {
    keyCreated_ = disposition == REG_CREATED_NEW_KEY;
    RegCloseKey(key);
  }
  saved_ = readValue();
  // The counter occupies bytes 4 to 7, hence the minimum of 8. With a shorter or absent value
  // counting starts from 0.
  if (saved_ && saved_->size() >= 8) counter_ = wordAt(*saved_, 4);
}

InternetSettings::~InternetSettings() {
  if (saved_) {
    writeValue(*saved_);
  } else if (keyCreated_) {
    RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
  } else {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, kValue);
  }
}

std::string InternetSettings::set(const ProxyOptions& options) {
  // A manual proxy with detection, for example, gives 1 | 2 | 8 = 11.
  uint32_t flags = kDirect;
  if (!options.proxy.empty()) flags |= kManualProxy;
  if (!options.scriptUrl.empty()) flags |= kScript;
  if (options.autoDetect) flags |= kDetect;
  std::string bytes;
  putWord(bytes, 0x46);
  // Incremented before use: after a saved counter of 7 the first call writes 8, the next 9.
  putWord(bytes, ++counter_);
  putWord(bytes, flags);
  putText(bytes, options.proxy);
  putText(bytes, options.bypass);
  putText(bytes, options.scriptUrl);
  bytes.append(32, '\0');  // the fields that follow, unused here
  if (!writeValue(bytes)) return "cannot write the Internet settings";

  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG read{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&read)) return "WinHTTP cannot read the Internet settings";
  const std::string scriptUrl = takeGlobal(read.lpszAutoConfigUrl);
  const std::string proxy = takeGlobal(read.lpszProxy);
  const std::string bypass = takeGlobal(read.lpszProxyBypass);
  if ((read.fAutoDetect != FALSE) != options.autoDetect || scriptUrl != options.scriptUrl || proxy != options.proxy ||
      bypass != options.bypass) {
    return "WinHTTP reads other settings back: detect=" + std::to_string(read.fAutoDetect) + " script=" + scriptUrl +
           " proxy=" + proxy + " bypass=" + bypass;
  }
  return "";
}

}  // namespace pw::test
