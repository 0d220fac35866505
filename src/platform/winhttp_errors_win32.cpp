/*
 * Turns a Windows or WinHTTP error code into a short text that ends with the number, or into the
 * number alone when no message is found.
 */
#include "platform/winhttp_errors_win32.h"

#include <windows.h>
#include <winhttp.h>

#include "base/format.h"
#include "platform/wide_win32.h"

namespace pw::win {

std::string winhttpErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = GetModuleHandleW(L"winhttp.dll");
  // WinHTTP keeps its messages in its own DLL. With both flags set that module is searched first,
  // then the system; if it is not loaded, only the system is.
  if (module && code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? narrow(std::wstring_view(text, n)) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  const auto number = static_cast<int64_t>(code);
  return out.empty() ? format("winhttp error %d", number) : format("%s (winhttp error %d)", out, number);
}

}  // namespace pw::win
