#include "platform/system.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <climits>

#include "platform/wide_win32.h"

namespace pw::sys {
namespace {

// Writes all of `data` to a standard stream. A windowless process has no
// stream unless its caller redirected one; the data is then dropped.
bool writeStream(DWORD which, std::string_view data) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 text whatever its code page is.
    std::wstring text = win::widen(data);
    std::wstring_view rest = text;
    while (!rest.empty()) {
      DWORD done = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 16 * 1024));
      if (!::WriteConsoleW(h, rest.data(), chunk, &done, nullptr) || done == 0) return false;
      rest.remove_prefix(done);
    }
    return true;
  }
  while (!data.empty()) {
    DWORD done = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), INT_MAX));
    if (!::WriteFile(h, data.data(), chunk, &done, nullptr) || done == 0) return false;
    data.remove_prefix(done);
  }
  return true;
}

}  // namespace

// The arguments come from the UTF-16 command line, not from the C runtime's
// argv, which holds them in the ANSI code page.
std::vector<std::string> args(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return out;
  for (int i = 1; i < count; ++i) out.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

std::string getenv(const std::string& name) {
  const std::wstring wideName = win::widen(name);
  std::wstring value(128, L'\0');
  for (;;) {
    DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::string();  // unset, or set to the empty text
    if (n < value.size()) {
      value.resize(n);
      return win::narrow(value);
    }
    value.resize(n);  // too small: n is the size needed, terminator included
  }
}

std::pair<std::string, Error> userCacheDir() {
  PWSTR path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
  std::string dir = SUCCEEDED(hr) && path ? win::narrow(path) : std::string();
  ::CoTaskMemFree(path);
  if (dir.empty()) return {"", newError("the local application data folder is not known")};
  return {dir, Error()};
}

bool writeStdout(std::string_view data) { return writeStream(STD_OUTPUT_HANDLE, data); }

bool writeStderr(std::string_view data) { return writeStream(STD_ERROR_HANDLE, data); }

bool reuseListenerAddress() { return false; }

// Windows has no such signal: a failed write is an error already.
void raiseOpenFileLimit() {}

void ignoreBrokenPipes() {}

std::string localClockText(std::time_t t) {
  std::tm local{};
  if (::localtime_s(&local, &t) != 0) return "1970/01/01 00:00:00";
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

}  // namespace pw::sys
