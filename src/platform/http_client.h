#ifndef PW_PLATFORM_HTTP_CLIENT_H_
#define PW_PLATFORM_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "platform/proxy_setting.h"

namespace pw {

// Request headers in the order they are sent; a name may repeat.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  // Limit on each whole exchange: connecting, redirects, headers and body;
  // zero or less for none of the client's own.
  std::chrono::milliseconds timeout{0};
  // At most this many redirects are followed; one more is an error.
  int maxRedirects = 10;
  // For tests only: a PEM file whose certificate authorities are trusted in
  // place of the system's store, so that tests can run a local HTTPS server.
  // Empty (always, outside tests): the system's trust store.
  std::string caFile{};
  // Which way requests go; by default the proxy variables, else the user's
  // system settings (Windows), else direct. Never a proxy for this machine.
  ProxySetting proxy{};
  // Where the client says which way it takes to each server and why, when
  // that changes (a proxy script that failed among the reasons). Null: it
  // says nothing. It must outlive the client.
  Logger* log = nullptr;
  // For tests only: every server's route as a proxy script would answer it
  // ("PROXY host:port; DIRECT"), in place of the user's system settings, so
  // that tests can give routes that a test system cannot. Empty (always,
  // outside tests): the system's own settings.
  std::string systemAnswerForTests{};
};

struct HttpResponse {
  int status = 0;            // 0 when no response arrived
  std::string body{};          // empty on any error
  std::string contentType{};   // first Content-Type value; empty when absent or on error
  // The validators of the response (first values; empty when absent or on
  // error), which a later request may hand back to be answered 304.
  std::string etag{};
  std::string lastModified{};
  // What an answer that asks for a pause (429, 503) says of its length:
  // the first Retry-After value, as sent; empty when absent or on error.
  std::string retryAfter{};
  Error err{};
};

// An HTTP(S) client for GET requests. One implementation per platform
// (libcurl, WinHTTP); safe for concurrent use, reusing connections. TLS is
// verified against the system's trust store, the proxy follows
// HttpClientOptions::proxy (never for this machine), no cookies are kept,
// and the body is returned exactly as the server sent it (no
// decompression). A proxy that asks who we are gets the user name and
// password of its URL (Basic) or, on Windows, the user's own logon
// (Negotiate, NTLM); the servers themselves get no credentials of ours.
//
// Errors name their cause in the program's words after the platform's:
// "dial tcp: lookup host: no such host（域名无法解析）".
//
// Exchanges run asynchronously on threads of the client's own: no thread of
// the caller waits while one is under way. Destroying the client ends every
// exchange still running (its `done` runs with a cancellation error) and
// returns once no callback of it runs any more; `done` must not destroy the
// client itself.
class HttpClient {
 public:
  using Done = std::function<void(HttpResponse)>;

  virtual ~HttpClient() = default;

  // Starts one GET of `url` with the given request headers and returns at
  // once. The exchange is bounded by the client's timeout, by `ctx`'s
  // deadline and by `ctx`'s cancellation. It reads at most `bodyLimit` bytes
  // of the body and stops there without an error; the caller decides what
  // an over-long body means. Once a response has arrived, its status is
  // reported even with an error.
  //
  // `done` runs exactly once, on a thread of the client's own (never inside
  // start()), when the exchange ends. It must not block for long: other
  // exchanges wait for it.
  virtual void start(const Context& ctx, std::string url, HttpHeaders headers, size_t bodyLimit, Done done) = 0;

  // The blocking form, for callers on threads of their own: start() and wait.
  HttpResponse get(const Context& ctx, const std::string& url, const HttpHeaders& headers, size_t bodyLimit);
};

std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options);

}  // namespace pw

#endif  // PW_PLATFORM_HTTP_CLIENT_H_
