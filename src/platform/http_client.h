#ifndef PW_PLATFORM_HTTP_CLIENT_H_
#define PW_PLATFORM_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pw {

struct HttpClientOptions {
  // Limit on each whole exchange: connecting, redirects, headers and body.
  std::chrono::milliseconds timeout{20000};
  // At most this many redirects are followed; one more is an error.
  int maxRedirects = 10;
};

struct HttpResponse {
  int status = 0;            // 0 when no response arrived
  std::string body;          // empty on any error
  std::string contentType;   // first Content-Type value; empty when absent or on error
  Error err;
};

// An HTTP(S) client for GET requests. One implementation per platform
// (libcurl, WinHTTP); safe for concurrent use, reusing connections. TLS is
// verified against the system's trust store, a proxy comes from HTTPS_PROXY,
// HTTP_PROXY and NO_PROXY (never for loopback), no cookies are kept, and the
// body is returned exactly as the server sent it (no decompression).
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // One GET of `url` with the given request headers, bounded by `ctx` and the
  // client's timeout. Reads at most `bodyLimit` bytes of the body and stops
  // there without an error; the caller decides what an over-long body means.
  // Once a response has arrived, its status is reported even with an error.
  virtual HttpResponse get(const Context& ctx, const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           size_t bodyLimit) = 0;
};

std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options);

}  // namespace pw

#endif  // PW_PLATFORM_HTTP_CLIENT_H_
