#include "cache/upstream.h"

#include <algorithm>

#include "base/async.h"
#include "base/build_info.h"
#include "base/http_date.h"
#include "cache/upstream_url.h"

namespace pw {
namespace {

// The headers of every upstream GET, and the validators of a kept copy.
HttpHeaders upstreamHeaders(const FetchOptions& options) {
  HttpHeaders headers = {
      {"User-Agent", std::string(kAppName) + "/" + kBuildVersion},
      {"Accept-Encoding", options.compressed ? std::string(acceptedEncodings()) : "identity"},
  };
  if (!options.ifNoneMatch.empty()) headers.emplace_back("If-None-Match", options.ifNoneMatch);
  if (!options.ifModifiedSince.empty()) headers.emplace_back("If-Modified-Since", options.ifModifiedSince);
  return headers;
}

// One byte more than wanted is read to tell a body that is too long.
size_t readLimit(const FetchOptions& options) {
  // Clamping comes before the addition, so even the largest bodyLimit cannot overflow: the default
  // 33554432 gives 33554433, which resultOf refuses.
  return static_cast<size_t>(std::min(options.bodyLimit, kMaxUpstreamBody)) + 1;
}

// The Last-Modified of an answer as a validator to send back, or "" when it
// is no sure one: a file can change again within the second it names, so a
// date less than a second before the answer's Date (or one that cannot be
// read against a Date) would have a later change answered 304 and missed.
std::string strongLastModified(std::string lastModified, const std::string& date) {
  const auto modified = parseHttpDate(lastModified);
  const auto answered = parseHttpDate(date);
  if (!modified || !answered || *answered - *modified < std::chrono::seconds(1)) return "";
  return lastModified;
}

std::string withoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

Upstream::Upstream(std::string_view base, std::unique_ptr<HttpClient> client)
    : client_(std::move(client)), base_(withoutTrailingSlashes(base)) {}

Upstream Upstream::noting(RetryAfterRecord& record) const { return Upstream(client_, base_, &record); }

FetchResult Upstream::resultOf(HttpResponse resp, RetryAfterRecord* record) {
  FetchResult r{.status = resp.status};
  if (resp.err) {
    r.err = resp.err;
    return r;
  }
  if (record && asksForLater(resp.status)) {
    if (auto delay = retryAfterDelay(resp.retryAfter, std::chrono::system_clock::now())) {
      record->note(*delay);
    }
  }
  if (resp.body.size() > kMaxUpstreamBody) {
    r.err = newError("上游响应过大");
  } else {
    r.body = std::move(resp.body);
    r.contentType = std::move(resp.contentType);
    r.etag = std::move(resp.etag);
    r.lastModified = strongLastModified(std::move(resp.lastModified), resp.date);
    r.retryAfter = std::move(resp.retryAfter);
  }
  return r;
}

FetchResult Upstream::fetch(const Context& ctx, std::string_view path, const FetchOptions& options) const {
  auto [url, urlErr] = upstreamUrl(base_, path);
  if (urlErr) return FetchResult{.err = urlErr};
  return resultOf(client_->get(ctx, url, upstreamHeaders(options), readLimit(options)), record_);
}

void Upstream::start(const Context& ctx, std::string_view path, std::function<void(FetchResult)> done,
                     const FetchOptions& options) const {
  auto [url, urlErr] = upstreamUrl(base_, path);
  if (urlErr) {
    done(FetchResult{.err = urlErr});  // nothing to start
    return;
  }
  client_->start(ctx, std::move(url), upstreamHeaders(options), readLimit(options),
                 [record = record_, done = std::move(done)](HttpResponse resp) {
                   done(resultOf(std::move(resp), record));
                 });
}

std::future<FetchResult> Upstream::fetchSoon(const Context& ctx, std::string_view path,
                                             const FetchOptions& options) const {
  // The promise is shared with the callback, which may still be leaving
  // when the wait for the future has ended.
  auto promise = std::make_shared<std::promise<FetchResult>>();
  std::future<FetchResult> done = promise->get_future();
  start(ctx, path, [promise](FetchResult r) { promise->set_value(std::move(r)); }, options);
  return done;
}

boost::asio::awaitable<FetchResult> Upstream::get(const Context& ctx, std::string path, FetchOptions options) const {
  // The lambda may capture by reference because path and options are copies living in the
  // coroutine's frame; ctx is a reference the caller must keep alive.
  co_return co_await awaitReport<FetchResult>([&](auto report) { start(ctx, path, report, options); });
}

}  // namespace pw
