// The user's proxy settings on Windows: the Internet settings as WinHTTP
// reads them for the current user (automatic detection, a proxy script's
// address, a manual proxy with its exceptions), with proxy scripts run by
// WinHTTP for each server.

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <mutex>

#include "base/format.h"
#include "platform/proxy_route.h"
#include "platform/proxy_system.h"
#include "platform/wide_win32.h"
#include "platform/winhttp_errors_win32.h"

namespace pw::http_detail {
namespace {

// Each step of a proxy script's download (name look-up, connection, request,
// answer) may take this long.
constexpr int kScriptStepTimeoutMs = 5000;

// A string that WinHTTP allocated for us, freed with GlobalFree.
std::string takeGlobal(LPWSTR text) {
  if (!text) return "";
  std::string out = win::narrow(text);
  GlobalFree(text);
  return out;
}

// The URL that a proxy script is asked about: the server only, without user
// information, path or query, since routes are kept per server.
std::wstring scriptQuery(const HttpUrl& url) {
  HttpUrl server;
  server.scheme = url.scheme;
  server.host = url.host;
  server.port = url.port;
  return win::widen(server.text() + "/");
}

std::string scriptFailure(const std::string& scriptUrl, DWORD code) {
  if (scriptUrl.empty()) {
    if (code == ERROR_WINHTTP_AUTODETECTION_FAILED) return "自动检测未在网络上找到代理脚本";
    return format("自动检测代理失败：%s", win::winhttpErrorText(code));
  }
  const std::string what = "代理自动配置脚本 " + scriptUrl;
  switch (code) {
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      return what + " 无法下载";
    case ERROR_WINHTTP_LOGIN_FAILURE:
      return what + " 下载时登录被拒绝";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return what + " 的地址无效";
    default:
      // A script that fails to run leaves no reliable code behind.
      return what + " 有误，没有给出答案";
  }
}

class WinSystemProxy : public SystemProxy {
 public:
  ~WinSystemProxy() override {
    if (session_) WinHttpCloseHandle(session_);
  }

  ProxyRoute routeFor(const HttpUrl& url) override {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
      const DWORD code = GetLastError();
      return ProxyRoute{.ways = {ProxyWay()}, .origin = "直接连接",
                        .fallback = format("无法读取系统的代理设置：%s", win::winhttpErrorText(code))};
    }
    SystemProxySettings settings{
        .autoDetect = config.fAutoDetect != FALSE,
        .scriptUrl = takeGlobal(config.lpszAutoConfigUrl),
        .proxy = takeGlobal(config.lpszProxy),
        .bypass = takeGlobal(config.lpszProxyBypass),
    };
    return systemRoute(settings, url, [&](const std::string& scriptUrl) { return runScript(scriptUrl, url); });
  }

 private:
  ScriptAnswer runScript(const std::string& scriptUrl, const HttpUrl& url) {
    HINTERNET session = scriptSession();
    if (!session) return ScriptAnswer{.failure = format("无法运行代理脚本：%s", win::winhttpErrorText(GetLastError()))};
    const std::wstring address = win::widen(scriptUrl);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (scriptUrl.empty()) {
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    } else {
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = address.c_str();
    }
    const std::wstring query = scriptQuery(url);
    WINHTTP_PROXY_INFO info{};
    DWORD code = ask(session, query, options, &info);
    if (code == ERROR_WINHTTP_LOGIN_FAILURE) {
      // The script's server asks who we are: the user's logon, as the
      // system's own programs do.
      options.fAutoLogonIfChallenged = TRUE;
      code = ask(session, query, options, &info);
    }
    if (code != 0) return ScriptAnswer{.failure = scriptFailure(scriptUrl, code)};
    std::string proxies = takeGlobal(info.lpszProxy);
    takeGlobal(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) proxies.clear();  // direct
    return ScriptAnswer{.ran = true, .proxies = proxies};
  }

  // 0, or why WinHTTP gave no answer.
  static DWORD ask(HINTERNET session, const std::wstring& query, WINHTTP_AUTOPROXY_OPTIONS& options,
                   WINHTTP_PROXY_INFO* info) {
    SetLastError(0);
    if (WinHttpGetProxyForUrl(session, query.c_str(), &options, info)) return 0;
    const DWORD code = GetLastError();
    return code != 0 ? code : static_cast<DWORD>(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
  }

  // A session of its own for running scripts, made on first use: never
  // while the program starts.
  HINTERNET scriptSession() {
    std::call_once(once_, [this] {
      session_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
      if (session_) {
        WinHttpSetTimeouts(session_, kScriptStepTimeoutMs, kScriptStepTimeoutMs, kScriptStepTimeoutMs,
                           kScriptStepTimeoutMs);
      }
    });
    return session_;
  }

  std::once_flag once_;
  HINTERNET session_ = nullptr;
};

}  // namespace

std::unique_ptr<SystemProxy> newSystemProxy() { return std::make_unique<WinSystemProxy>(); }

}  // namespace pw::http_detail
