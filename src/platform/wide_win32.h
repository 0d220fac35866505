#ifndef PW_PLATFORM_WIDE_WIN32_H_
#define PW_PLATFORM_WIDE_WIN32_H_

#include <string>
#include <string_view>
#include <system_error>

// The Windows API speaks UTF-16, the program UTF-8: conversions at that
// edge. Internal to the Windows files of the platform layer.
namespace pw::win {

// UTF-8 to UTF-16; an invalid byte sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);
// A string that the system allocated for the caller (GlobalAlloc), as
// UTF-8; the string is freed. Null gives "".
std::string takeGlobal(wchar_t* text);
// A UTF-8 path for the wide-character file API: paths too long for the
// classic limit get the "\\?\" prefix (made absolute and clean for it).
std::wstring widePath(const std::string& path);
// The category of Windows error codes (GetLastError(), WSAGetLastError()).
// It compares with std::errc as std::system_category() does, but gives the
// system's text as UTF-8, without the line break at its end: the C++
// runtime's own gives it in the ANSI code page (GBK on a Chinese Windows).
const std::error_category& systemCategory();
// The system's message for a Windows error code, in the user's language,
// without its line break; "" when the system has none.
std::string systemMessage(int code);
// GetLastError() as an error code of that category.
std::error_code lastError();
// Appends one argument to a command line, after a space unless the line is
// empty, quoted so that CommandLineToArgvW gives it back unchanged.
void appendQuotedArg(std::wstring& line, const std::wstring& arg);

}  // namespace pw::win

#endif  // PW_PLATFORM_WIDE_WIN32_H_
