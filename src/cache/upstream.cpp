#include "cache/upstream.h"

#include "base/async.h"
#include "base/build_info.h"
#include "cache/upstream_url.h"

namespace pw {
namespace {

// Bodies above this size are refused; one byte more is read to tell.
constexpr size_t kMaxBody = 32u << 20;

// The headers of every upstream GET.
HttpHeaders upstreamHeaders() {
  return {
      {"User-Agent", std::string(kAppName) + "/" + kBuildVersion},
      {"Accept-Encoding", "identity"},
  };
}

FetchResult resultOf(HttpResponse resp) {
  if (resp.err) return FetchResult{resp.status, "", "", resp.err};
  if (resp.body.size() > kMaxBody) return FetchResult{resp.status, "", "", newError("上游响应过大")};
  return FetchResult{resp.status, std::move(resp.body), std::move(resp.contentType), Error()};
}

std::string withoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

Upstream::Upstream(std::string_view base, std::unique_ptr<HttpClient> client)
    : client_(std::move(client)), base_(withoutTrailingSlashes(base)) {}

FetchResult Upstream::fetch(const Context& ctx, std::string_view path) const {
  auto [url, urlErr] = upstreamUrl(base_, path);
  if (urlErr) return FetchResult{0, "", "", urlErr};
  return resultOf(client_->get(ctx, url, upstreamHeaders(), kMaxBody + 1));
}

void Upstream::start(const Context& ctx, std::string_view path, std::function<void(FetchResult)> done) const {
  auto [url, urlErr] = upstreamUrl(base_, path);
  if (urlErr) {
    done(FetchResult{0, "", "", urlErr});  // nothing to start
    return;
  }
  client_->start(ctx, std::move(url), upstreamHeaders(), kMaxBody + 1,
                 [done = std::move(done)](HttpResponse resp) { done(resultOf(std::move(resp))); });
}

boost::asio::awaitable<FetchResult> Upstream::get(const Context& ctx, std::string path) const {
  co_return co_await awaitReport<FetchResult>([&](auto report) { start(ctx, path, report); });
}

}  // namespace pw
