/*
 * Settles at start which directory is served, and later replaces it as one unit. load() passes its
 * choice to switchTo(), which publishes a new ServedContent under mu_; content() shares that
 * object, while snapshot() copies its strings. current_ is null until the first switchTo(), so
 * snapshot() must not run before it.
 */
#include "cache/active_version.h"

#include "base/file_modes.h"
#include "cache/layout.h"
#include "platform/fs.h"

namespace pw {

void ActiveVersion::load(const Layout& layout) {
  // "live" serves until a complete version is found; it exists at every start.
  std::string live = layout.live();
  (void)fs::makeDirs(live, kDirMode);
  std::string version;
  std::string dir = live;
  // An empty record instead of null keeps ServedContent::files non-null on the "live" path too.
  auto files = std::make_shared<const VersionFiles>();

  std::string name = layout.recordedVersion();
  if (!name.empty()) {
    std::string named = layout.versionDir(name);
    if (dirComplete(named) && !layout.refuseLinked(named)) {
      files = VersionFiles::load(named);
      version = std::move(name);
      dir = std::move(named);
    }
  }
  switchTo(std::move(version), std::move(dir), std::move(files));
}

std::pair<std::string, std::string> ActiveVersion::snapshot() const {
  ReaderLock lock(mu_);
  return {current_->version, current_->dir};
}

std::shared_ptr<ServedContent> ActiveVersion::content() const {
  ReaderLock lock(mu_);
  return current_;
}

void ActiveVersion::switchTo(std::string version, std::string dir, std::shared_ptr<const VersionFiles> files) {
  // Built before the lock, so readers wait only for the pointer swap.
  auto next = std::make_shared<ServedContent>(std::move(version), std::move(dir), std::move(files), limits_);
  WriterLock lock(mu_);
  current_ = std::move(next);
}

bool ServedContent::wasVerified(const std::string& p, const HitIndex::Stamp& stamp) const {
  MutexLock lock(verifiedMu_);
  auto it = verified_.find(p);
  // A file whose stamp has changed since counts as unverified.
  return it != verified_.end() && it->second == stamp;
}

void ServedContent::verified(const std::string& p, const HitIndex::Stamp& stamp) {
  MutexLock lock(verifiedMu_);
  verified_[p] = stamp;
}

}  // namespace pw
