#include "support/dir_link.h"

#include <windows.h>

#include "platform/fs.h"
#include "platform/wide_win32.h"

namespace pw::test {
namespace {

// The host's path of a Windows path, where Wine tells it; "" elsewhere.
std::string wineHostPath(const std::string& path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  auto toUnix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!toUnix) return "";
  char* unix = toUnix(win::widen(path).c_str());
  if (!unix) return "";
  std::string out = unix;
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return out;
}

// Runs the host's ln under Wine, which starts host programs as it starts
// Windows ones.
bool linkOnHost(const std::string& target, const std::string& link) {
  const std::string hostTarget = wineHostPath(target);
  const std::string hostLink = wineHostPath(link);
  if (hostTarget.empty() || hostLink.empty()) return false;
  std::wstring command = L"Z:\\bin\\ln -s \"" + win::widen(hostTarget) + L"\" \"" + win::widen(hostLink) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // Wine may report a host program's end before the program has run: the
  // link is waited for, bounded.
  for (int i = 0; i < 1000 && !fs::isLink(link); ++i) ::Sleep(10);
  return fs::isLink(link);
}

}  // namespace

bool makeDirectoryLink(const std::string& target, const std::string& link, std::string* why) {
  const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (::CreateSymbolicLinkW(win::widen(link).c_str(), win::widen(target).c_str(), flags) && fs::isLink(link)) {
    return true;
  }
  if (linkOnHost(target, link)) return true;
  *why = "no directory link could be made (CreateSymbolicLinkW needs developer mode or a privilege) ";
  return false;
}

}  // namespace pw::test
