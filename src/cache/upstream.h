#ifndef PW_CACHE_UPSTREAM_H_
#define PW_CACHE_UPSTREAM_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "cache/retry_after.h"
#include "platform/http_client.h"

namespace pw {

// The longest one exchange with the upstream may take, from connecting to
// the end of the body; an on-demand fill is bounded by it too.
inline constexpr std::chrono::seconds kUpstreamExchangeLimit{20};

// Bodies above this size are refused ("上游响应过大").
inline constexpr uint64_t kMaxUpstreamBody = 32u << 20;

// What one GET asks for beyond its path.
struct FetchOptions {
  // The validators of a copy kept from an earlier answer; the upstream
  // answers 304 without a body when its file is still that copy.
  std::string ifNoneMatch{};
  std::string ifModifiedSince{};
  // The longest body wanted (at most kMaxUpstreamBody): one byte more is
  // read and the rest left, so a longer body comes back as limit + 1
  // bytes, for the caller to refuse.
  uint64_t bodyLimit = kMaxUpstreamBody;
  // Ask for the body compressed, in every encoding the platform's client
  // decodes; the body comes back decoded and the limits count decoded
  // bytes. Only where something checks what the decoder produced: the
  // sizes and hashes of a release manifest.
  bool compressed = false;
};

// Result of one upstream GET.
struct FetchResult {
  int status = 0;  // 0 when no response arrived
  std::string body{};
  std::string contentType{};
  std::string etag{};  // the response's validators, "" when absent
  // Only one at least a second before the answer's Date: an earlier one
  // might not tell a change made later in the same second.
  std::string lastModified{};
  std::string retryAfter{};  // as sent, "" when absent (see HttpResponse)
  Error err{};
};

// The distribution server: every read from it is one GET of a path under
// its base URL, with the program's User-Agent and "Accept-Encoding:
// identity" (the bytes are cached exactly as sent) unless the GET asks for
// a compressed body. Bodies over 32 MiB (decoded) are refused
// ("上游响应过大"). Safe for use by many threads.
class Upstream {
 public:
  // `base` loses every trailing "/".
  Upstream(std::string_view base, std::unique_ptr<HttpClient> client);

  // The same upstream through the same client, whose answers that ask for
  // later (429, 503 with Retry-After) are noted in `record`, which must
  // outlive it: for the requests of the service's own checks.
  Upstream noting(RetryAfterRecord& record) const;

  const std::string& base() const { return base_; }
  // The way last taken to each server (HttpClient::routesUsed).
  std::vector<RouteUsed> routesUsed() const { return client_->routesUsed(); }

  // One GET of `path`, waiting for it: for threads of their own.
  FetchResult fetch(const Context& ctx, std::string_view path, const FetchOptions& options = FetchOptions()) const;
  // The same GET, started at once: `done` gets the result exactly once, on
  // the HTTP client's thread; no thread waits. Only when no URL can be made
  // of `path` does `done` run inside this call, with that error.
  void start(const Context& ctx, std::string_view path, std::function<void(FetchResult)> done,
             const FetchOptions& options = FetchOptions()) const;
  // The same GET, started at once, for a thread that waits for it later
  // (several side by side). The future may be left before the result comes.
  std::future<FetchResult> fetchSoon(const Context& ctx, std::string_view path,
                                     const FetchOptions& options = FetchOptions()) const;
  // The same GET for a coroutine, which resumes on its own executor.
  boost::asio::awaitable<FetchResult> get(const Context& ctx, std::string path, FetchOptions options = FetchOptions()) const;

 private:
  Upstream(std::shared_ptr<HttpClient> client, std::string base, RetryAfterRecord* record)
      : client_(std::move(client)), base_(std::move(base)), record_(record) {}

  static FetchResult resultOf(HttpResponse resp, RetryAfterRecord* record);

  std::shared_ptr<HttpClient> client_;
  std::string base_;
  RetryAfterRecord* record_ = nullptr;  // none: nothing is noted
};

}  // namespace pw

#endif  // PW_CACHE_UPSTREAM_H_
