#include "cache/shim.h"

#include <array>

#include "platform/fs.h"

namespace pw {
namespace {

std::string withoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The UTF-8 forms of the Unicode white space that is trimmed from
// "current.txt" besides the ASCII blanks: NEL, NBSP, the Zs spaces, and the
// line and paragraph separators.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length of the white-space character at the start (or end) of s; 0 if none.
size_t spaceAt(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
  if (isAsciiSpace(atEnd ? s.back() : s.front())) return 1;
  auto matches = [&](std::string_view sp) { return atEnd ? s.ends_with(sp) : s.starts_with(sp); };
  for (std::string_view sp : kWideSpaces) {
    if (matches(sp)) return sp.size();
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s, false)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, true)) s.remove_suffix(n);
  return s;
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
