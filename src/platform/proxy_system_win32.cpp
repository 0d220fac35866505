// The user's proxy settings on Windows: the Internet settings as WinHTTP
// reads them for the current user (automatic detection, a proxy script's
// address, a manual proxy with its exceptions), with proxy scripts run for
// each server apart and bounded in time (proxy_script_win32.h).

#include <windows.h>
#include <winhttp.h>

#include <memory>

#include "base/format.h"
#include "platform/proxy_route.h"
#include "platform/proxy_script_win32.h"
#include "platform/proxy_system.h"
#include "platform/wide_win32.h"
#include "platform/winhttp_errors_win32.h"

namespace pw::http_detail {
namespace {

// The URL that a proxy script is asked about: the server only, without user
// information, path or query, since routes are kept per server.
std::wstring scriptQuery(const HttpUrl& url) {
  HttpUrl server;
  server.scheme = url.scheme;
  server.host = url.host;
  server.port = url.port;
  return win::widen(server.text() + "/");
}

class WinSystemProxy : public SystemProxy {
 public:
  ProxyRoute routeFor(const HttpUrl& url) override {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
      const DWORD code = GetLastError();
      return ProxyRoute{.ways = {ProxyWay()}, .origin = "直接连接",
                        .fallback = format("无法读取系统的代理设置：%s", win::winhttpErrorText(code))};
    }
    SystemProxySettings settings{
        .autoDetect = config.fAutoDetect != FALSE,
        .scriptUrl = win::takeGlobal(config.lpszAutoConfigUrl),
        .proxy = win::takeGlobal(config.lpszProxy),
        .bypass = win::takeGlobal(config.lpszProxyBypass),
    };
    const std::wstring query = scriptQuery(url);
    return systemRoute(settings, url, [&](const std::string& scriptUrl) { return runScriptApart(scriptUrl, query); });
  }
};

}  // namespace

std::unique_ptr<SystemProxy> newSystemProxy() { return std::make_unique<WinSystemProxy>(); }

}  // namespace pw::http_detail
