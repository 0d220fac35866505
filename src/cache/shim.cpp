#include "cache/shim.h"

#include "base/strings.h"
#include "platform/fs.h"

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
      upstream(withoutTrailingSlashes(upstreamUrl)),
      cacheRoot(std::move(root)),
      timings(t),
      log(logger ? *logger : discard_) {
  loadActive();
}

void Shim::loadActive() {
  std::unique_lock lock(mu);
  // "live" serves until a complete version is found; it exists at every start.
  activeDir = fs::join({cacheRoot, "live"});
  (void)fs::makeDirs(activeDir, 0755);

  auto [content, err] = fs::readFile(fs::join({cacheRoot, "current.txt"}));
  if (err) return;
  std::string name(trimSpace(content));
  if (!safeVer(name)) return;
  std::string dir = fs::join({cacheRoot, "versions", name});
  if (!dirComplete(dir)) return;
  activeVersion = name;
  activeDir = dir;
}

std::pair<std::string, std::string> Shim::active() const {
  std::shared_lock lock(mu);
  return {activeVersion, activeDir};
}

Shim::StorePermit Shim::permitStore(const std::string& dir) {
  {
    std::lock_guard lock(storeMu_);
    if (swappingDir_ == dir) return StorePermit();
    ++storesInFlight_[dir];
  }
  // Registered before the comparison, so a swap that starts after it waits.
  StorePermit permit(this, dir);
  if (active().second != dir) return StorePermit();  // `permit` ends here
  return permit;
}

Shim::StorePermit::~StorePermit() {
  if (!shim_) return;
  {
    std::lock_guard lock(shim_->storeMu_);
    auto it = shim_->storesInFlight_.find(dir_);
    if (--it->second == 0) shim_->storesInFlight_.erase(it);
  }
  shim_->storeCv_.notify_all();
}

void Shim::beginSwap(const std::string& dir) {
  std::unique_lock lock(storeMu_);
  swappingDir_ = dir;
  storeCv_.wait(lock, [&] { return storesInFlight_.find(dir) == storesInFlight_.end(); });
}

void Shim::endSwap() {
  std::lock_guard lock(storeMu_);
  swappingDir_.clear();
}

bool safeVer(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool dirComplete(const std::string& dir) {
  auto [info, err] = fs::stat(fs::join({dir, ".complete"}));
  return !err && !info.isDir;
}

}  // namespace pw
