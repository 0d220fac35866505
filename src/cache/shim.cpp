#include "cache/shim.h"

#include "cache/recovery.h"

namespace pw {
namespace {

std::string withoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

Shim::Shim(std::string_view upstreamUrl, std::string root, Logger* logger, ShimTimings t)
    : Shim(upstreamUrl, std::move(root), logger, t, newHttpClient(HttpClientOptions{t.clientTimeout, 10})) {}

Shim::Shim(std::string_view upstreamUrl, std::string root, Logger* logger, ShimTimings t,
           std::unique_ptr<HttpClient> client)
    : client_(std::move(client)),
      upstream_(withoutTrailingSlashes(upstreamUrl)),
      cacheRoot_(std::move(root)),
      timings_(t),
      log_(logger ? *logger : discard_),
      sync_(t.checkCooldown, t.forceCooldown) {
  // A run that was killed may have left a swap half done and files of no
  // further use: both are seen to before anything is served.
  recoverInterruptedSwap(cacheRoot_, log_);
  active_.load(cacheRoot_);
  removeLeftovers(cacheRoot_, active().first, LeftoverScope::atStart, log_);
}

Shim::StorePermit Shim::permitStore(const std::string& dir) {
  // Taken before the comparison, so that a swap starting after it waits.
  StorePermit permit = permits_.acquire(dir);
  if (!permit.allowed() || active().second != dir) return StorePermit();  // `permit` ends here
  return permit;
}

}  // namespace pw
