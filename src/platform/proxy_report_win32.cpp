// The current user's Internet settings, read as the HTTP client reads them
// when it chooses a route.

#include <windows.h>
#include <winhttp.h>

#include "base/format.h"
#include "platform/proxy_report.h"
#include "platform/wide_win32.h"
#include "platform/winhttp_errors_win32.h"

namespace pw {
namespace {

// A string that WinHTTP allocated for us, freed with GlobalFree.
std::string takeGlobal(LPWSTR text) {
  if (!text) return "";
  std::string out = win::narrow(text);
  GlobalFree(text);
  return out;
}

}  // namespace

std::vector<ProxySettingLine> systemProxySettingsAsRead() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    return {{"系统代理设置", format("无法读取：%s", win::winhttpErrorText(GetLastError()))}};
  }
  return {
      {"自动检测代理", config.fAutoDetect != FALSE ? "开" : "关"},
      {"代理脚本", takeGlobal(config.lpszAutoConfigUrl)},
      {"手动代理", takeGlobal(config.lpszProxy)},
      {"不使用代理的地址", takeGlobal(config.lpszProxyBypass)},
  };
}

}  // namespace pw
