#include "platform/winhttp_request_options_win32.h"

#include <algorithm>
#include <climits>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/wide_win32.h"
#include "platform/winhttp_errors_win32.h"

namespace pw::win {
namespace {

using http_detail::urlError;

// WinHTTP's own timeouts are only a backstop behind the hop's timer, which
// reports the end in the program's words.
constexpr int64_t kBackstopSlackMs = 1000;

// A userinfo part decoded; a malformed escape stays as written.
std::string decoded(std::string_view s) { return percentDecode(s).value_or(std::string(s)); }

// The user name and password of a URL's userinfo, decoded.
std::pair<std::string, std::string> credentials(const std::string& userinfo) {
  size_t colon = userinfo.find(':');
  if (colon == std::string::npos) return {decoded(userinfo), ""};
  return {decoded(userinfo.substr(0, colon)), decoded(userinfo.substr(colon + 1))};
}

// Has WinHTTP decode the body when the hop asks for a compressed one and
// this WinHTTP can (Windows 8.1 and later); whether it will.
bool enableDecoding(HINTERNET h, const http_detail::Hop& hop) {
  if (http_detail::decodedEncodings(*hop.headers).empty()) return false;
  DWORD flags = WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE;
  return WinHttpSetOption(h, WINHTTP_OPTION_DECOMPRESSION, &flags, sizeof flags);
}

// The hop's headers, then Basic credentials of its URL unless the caller
// gave an Authorization of its own. While WinHTTP decodes, it sends the
// Accept-Encoding itself; without its decoder a body is asked for as
// stored, since nothing here could read it compressed.
Error addHeaders(HINTERNET h, const http_detail::Hop& hop, bool decoding) {
  std::map<std::string, bool> seen;
  for (auto [name, value] : *hop.headers) {
    std::string lower = name;
    for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == "accept-encoding" && decoding) continue;
    if (lower == "accept-encoding") value = "identity";
    // The first value of a name replaces what WinHTTP would send itself.
    DWORD flags = WINHTTP_ADDREQ_FLAG_ADD;
    if (!seen[lower] && !value.empty()) flags |= WINHTTP_ADDREQ_FLAG_REPLACE;
    seen[lower] = true;
    std::wstring line = widen(name + ": " + value);
    if (!WinHttpAddRequestHeaders(h, line.c_str(), static_cast<DWORD>(line.size()), flags)) {
      return urlError(hop.url, format("invalid header %q: %s", name, winhttpErrorText(GetLastError())));
    }
  }
  if (!hop.url.userinfo.empty() && !seen["authorization"]) {
    auto [user, password] = credentials(hop.url.userinfo);
    std::wstring line = widen("Authorization: Basic " + base64Encode(user + ":" + password));
    WinHttpAddRequestHeaders(h, line.c_str(), static_cast<DWORD>(line.size()), WINHTTP_ADDREQ_FLAG_ADD);
  }
  return Error();
}

}  // namespace

Error configureRequest(HINTERNET h, const http_detail::Hop& hop, const std::optional<HttpUrl>& proxy,
                       bool* decoding) {
  DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  if (!WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable)) {
    return urlError(hop.url, winhttpErrorText(GetLastError()));
  }
  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);

  int backstop = 0;  // 0: no limit
  if (hop.deadline != Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hop.deadline - Clock::now()).count();
    backstop = static_cast<int>(std::clamp<int64_t>(left + kBackstopSlackMs, 1, INT_MAX));
  }
  WinHttpSetTimeouts(h, backstop, backstop, backstop, backstop);

  *decoding = enableDecoding(h, hop);
  if (Error err = addHeaders(h, hop, *decoding)) return err;
  if (proxy && !proxy->userinfo.empty()) {
    auto [user, password] = credentials(proxy->userinfo);
    WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, widen(user).c_str(),
                          widen(password).c_str(), nullptr);
  }
  return Error();
}

SignInChoice chooseSignIn(HINTERNET request, bool haveUser) {
  DWORD offered = 0, first = 0, target = 0;
  if (!WinHttpQueryAuthSchemes(request, &offered, &first, &target)) offered = 0;
  for (auto [scheme, name, needsUser] :
       {std::tuple{DWORD{WINHTTP_AUTH_SCHEME_BASIC}, "Basic", true},
        std::tuple{DWORD{WINHTTP_AUTH_SCHEME_NEGOTIATE}, "Negotiate", false},
        std::tuple{DWORD{WINHTTP_AUTH_SCHEME_NTLM}, "NTLM", false},
        std::tuple{DWORD{WINHTTP_AUTH_SCHEME_DIGEST}, "Digest", true}}) {
    if ((offered & scheme) && (haveUser || !needsUser)) {
      // A logon of Negotiate or NTLM may take one round more than a password.
      const int rounds = needsUser ? 1 : 2;
      return SignInChoice{.scheme = scheme, .name = name, .rounds = rounds};
    }
  }
  const bool wantsPassword = offered & (WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_DIGEST);
  return SignInChoice{.refusal = std::string(wantsPassword ? http_detail::kSignInNeedsPassword
                                                           : http_detail::kSignInUnsupported)};
}

// Only the proxy is allowed the logon: the request's policy lets it go to no
// server, and the servers are never on the bypass list of a request that
// goes through a proxy.
std::string setSignIn(HINTERNET request, const SignInChoice& choice, const HttpUrl& proxy) {
  BOOL set = FALSE;
  if (!proxy.userinfo.empty()) {
    auto [user, password] = credentials(proxy.userinfo);
    set = WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, choice.scheme, widen(user).c_str(),
                                widen(password).c_str(), nullptr);
  } else {
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM;
    WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    set = WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, choice.scheme, nullptr, nullptr, nullptr);
  }
  if (set) return "";
  return format("%s 登录无法开始：%s", choice.name, winhttpErrorText(GetLastError()));
}

std::optional<std::string> responseHeader(HINTERNET h, DWORD query) {
  DWORD size = 0;
  DWORD index = 0;
  if (WinHttpQueryHeaders(h, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, &index)) {
    return std::string();
  }
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  index = 0;
  if (!WinHttpQueryHeaders(h, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, &index)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return narrow(value);
}

std::optional<uint64_t> parseLength(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace pw::win
