#include <thread>

#include "base/build_info.h"
#include "cache/shim.h"
#include "cache/upstream_url.h"

namespace pw {
namespace {

// Bodies above this size are refused; one byte more is read to tell.
constexpr size_t kMaxBody = 32u << 20;

}  // namespace

FetchResult Shim::fetch(const Context& ctx, std::string_view path) const {
  auto [url, urlErr] = upstreamUrl(upstream_, path);
  if (urlErr) return FetchResult{0, "", "", urlErr};
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"User-Agent", std::string(kAppName) + "/" + kBuildVersion},
      {"Accept-Encoding", "identity"},
  };
  HttpResponse resp = client_->get(ctx, url, headers, kMaxBody + 1);
  if (resp.err) return FetchResult{resp.status, "", "", resp.err};
  if (resp.body.size() > kMaxBody) return FetchResult{resp.status, "", "", newError("上游响应过大")};
  return FetchResult{resp.status, std::move(resp.body), std::move(resp.contentType), Error()};
}

}  // namespace pw

namespace pw {

void Shim::startFetch(const Context& ctx, std::string_view path, std::function<void(FetchResult)> done) {
  // The blocking GET on a thread of its own, until the HTTP client completes
  // requests itself.
  {
    MutexLock lock(fetchersMu_);
    ++fetchers_;
  }
  std::thread([this, ctx, p = std::string(path), done = std::move(done)] {
    done(fetch(ctx, p));
    MutexLock lock(fetchersMu_);
    --fetchers_;
    fetcherEnded_.notifyAll();  // under the lock: the Shim may go right after
  }).detach();
}

}  // namespace pw
