#ifndef PW_PLATFORM_WINHTTP_REQUEST_OPTIONS_WIN32_H_
#define PW_PLATFORM_WINHTTP_REQUEST_OPTIONS_WIN32_H_

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/http_client_common.h"
#include "platform/http_url.h"

// What a WinHTTP request handle is given before it is sent, and what is read
// from its response's headers. Internal to the WinHTTP client.
namespace pw::win {

// Sets what every request carries: no cookies, no redirects of WinHTTP's
// own, no automatic logon (a proxy that asks gets it through setSignIn()),
// WinHTTP's timeouts behind the hop's deadline, the hop's headers and any
// credentials of the URLs. A hop that asks for a compressed body has
// WinHTTP decode gzip and deflate (`*decoding` set), or asks for
// "identity" where this WinHTTP cannot decode.
Error configureRequest(HINTERNET request, const http_detail::Hop& hop, const std::optional<HttpUrl>& proxy,
                       bool* decoding);

// How a proxy's 407 is answered: the user name and password of its URL
// where it has them, else the user's own logon for Negotiate or NTLM, the
// schemes of company proxies.
struct SignInChoice {
  DWORD scheme = 0;        // 0: no scheme the proxy offers can be used
  const char* name = "";   // "Basic", "Negotiate", ...
  int rounds = 0;          // answers it may take
  std::string refusal{};   // with scheme 0: why not
};
SignInChoice chooseSignIn(HINTERNET request, bool haveUser);
// Hands the credentials of `choice` to WinHTTP for `proxy`; "" or why not.
std::string setSignIn(HINTERNET request, const SignInChoice& choice, const HttpUrl& proxy);

// The first value of a response header, or none when it is absent.
std::optional<std::string> responseHeader(HINTERNET request, DWORD query);
// A Content-Length value; none when it is no decimal number.
std::optional<uint64_t> parseLength(const std::optional<std::string>& text);

}  // namespace pw::win

#endif  // PW_PLATFORM_WINHTTP_REQUEST_OPTIONS_WIN32_H_
