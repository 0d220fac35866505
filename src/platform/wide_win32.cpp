#include "platform/wide_win32.h"

#include <windows.h>

#include <climits>
#include <cstdio>

#include "base/path_rules.h"

namespace pw::win {

std::wstring widen(std::string_view utf8) {
  // The system call rejects a length of zero and takes an int, so empty and larger inputs both end
  // here as an empty string.
  if (utf8.empty() || utf8.size() > INT_MAX) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return std::string();
  const int size = static_cast<int>(utf16.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

// Beyond this length (MAX_PATH less room for an 8.3 name, as CreateDirectory
// counts) a path only works in the "\\?\" form, which the system takes as
// it is: so it must be absolute and clean, with backslashes.
constexpr size_t kLongPath = 248;

}  // namespace

std::wstring widePath(const std::string& path) {
  std::wstring wide = widen(path);
  // The length counts UTF-16 units, not bytes: 100 Chinese characters take 300 bytes in UTF-8 but
  // only 100 units, and stay unprefixed.
  if (wide.size() < kLongPath || path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) return wide;
  if (path.size() >= 3 && path[1] == ':' && isSep(path[2])) return L"\\\\?\\" + widen(cleanWindowsPath(path));
  if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
    return L"\\\\?\\UNC\\" + widen(cleanWindowsPath(path).substr(2));
  }
  // Relative or rooted on the current drive: the system makes it absolute.
  DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  // On success this n leaves out the terminator that the first one counted, so n reaching
  // full.size() means the buffer no longer sufficed.
  if (n == 0 || n >= full.size()) return wide;
  full.resize(n);
  return widePath(narrow(full));
}

void appendQuotedArg(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // An empty argument needs the quotes, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quotation mark are doubled, the mark escaped.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::string systemMessage(int code) {
  wchar_t* text = nullptr;
  // Language 0: the user's language, else the system's, else English.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring_view view(text ? text : L"", n);
  while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ')) view.remove_suffix(1);
  std::string out = narrow(view);
  ::LocalFree(text);
  return out;
}

namespace {

class SystemCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }

  std::string message(int code) const override {
    std::string out = systemMessage(code);
    if (out.empty()) {
      char fallback[48];
      std::snprintf(fallback, sizeof fallback, "winapi error #%d", code);
      out = fallback;
    }
    return out;
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    return std::system_category().default_error_condition(code);
  }
};

}  // namespace

const std::error_category& systemCategory() {
  // Error categories compare by address, so the codes must all refer to this one object.
  static const SystemCategory category;
  return category;
}

std::error_code lastError() { return std::error_code(static_cast<int>(::GetLastError()), systemCategory()); }

std::string takeGlobal(wchar_t* text) {
  if (!text) return "";
  std::string out = narrow(text);
  GlobalFree(text);
  return out;
}

}  // namespace pw::win
