#ifndef PW_PLATFORM_HTTP_CLIENT_H_
#define PW_PLATFORM_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // Which way requests go; by default the proxy variables, else the user's
  // system settings (Windows), else direct. Never a proxy for this machine.
  ProxySetting proxy{};
  // Where the client says which way it takes to each server and why, when
  // that changes (a proxy script that failed among the reasons). Null: it
  // says nothing. It must outlive the client.
  Logger* log = nullptr;
};

namespace http_detail {
class SystemProxy;
}

// The certificate authorities that vouch for the servers a client talks to.
class TrustRoots {
 public:
  virtual ~TrustRoots() = default;
  // The authorities' certificates (DER), trusted alone; none: the system's
  // own store, which the system keeps up to date, decides.
  virtual std::optional<std::vector<std::string>> certificates() const = 0;
};

// The system's store (certificates() gives none).
std::shared_ptr<const TrustRoots> systemTrustRoots();

// What a client takes from the system it runs on. The program's client
// takes the system's own parts; a test passes parts of its own here, as
// the servers it runs are not the ones the system knows.
struct HttpClientSystem {
  // The user's proxy settings (http_detail::newSystemProxy()); null where
  // the system has none that programs read.
  std::shared_ptr<http_detail::SystemProxy> proxy;
  // Who vouches for servers' certificates (systemTrustRoots()); never null.
  std::shared_ptr<const TrustRoots> roots;
};

// The parts of the system the program runs on.
HttpClientSystem systemParts();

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
  // The response's Date (first value; empty when absent or on error): when
  // the server made it, which tells how far its Last-Modified can be trusted.
  std::string date{};
  Error err{};
};

// An HTTP(S) client for GET requests. One implementation per platform
// (libcurl, WinHTTP); safe for concurrent use, reusing connections. TLS is
// verified against the authorities of HttpClientSystem::roots, the proxy
// follows HttpClientOptions::proxy (never for this machine) and no cookies
// are kept. The body is returned exactly as the server sent it (no
// decompression), unless the request's Accept-Encoding names encodings
// other than "identity" (as a rule acceptedEncodings()): then the client
// asks for those, decodes the body as it arrives, and the body limit counts
// decoded bytes, so that a small body that inflates without end is stopped
// there. A proxy that asks who we are gets the user name and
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
// The way a client last took to one server, for a person asking why a
// desktop reaches or misses its upstream (status).
struct RouteUsed {
  std::string server;  // "https://host:443"
  std::string way;     // "经代理 proxy:8080，不通时直接连接"
  std::string origin;  // where the way came from, "环境变量 HTTPS_PROXY"
};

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

  // The way last taken to each server asked so far, in the servers' order;
  // this machine's own servers are never listed.
  virtual std::vector<RouteUsed> routesUsed() const { return {}; }

  // The blocking form, for callers on threads of their own: start() and wait.
  HttpResponse get(const Context& ctx, const std::string& url, const HttpHeaders& headers, size_t bodyLimit);
};

// The client on the system's own parts, and on the given ones.
std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options);
std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options, HttpClientSystem system);

// The encodings that this platform's client decodes, as an Accept-Encoding
// value: "gzip, deflate, br" (libcurl with brotli), "gzip, deflate", or
// "identity" where it decodes none.
std::string_view acceptedEncodings();

}  // namespace pw

#endif  // PW_PLATFORM_HTTP_CLIENT_H_
