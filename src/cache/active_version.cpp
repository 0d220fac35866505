#include "cache/active_version.h"

#include "cache/layout.h"
#include "platform/fs.h"

namespace pw {

void ActiveVersion::load(const Layout& layout) {
  // "live" serves until a complete version is found; it exists at every start.
  std::string live = layout.live();
  (void)fs::makeDirs(live, 0755);
  std::string version;
  std::string dir = live;

  std::string name = layout.recordedVersion();
  if (!name.empty()) {
    std::string named = layout.versionDir(name);
    if (dirComplete(named) && !layout.refuseLinked(named)) {
      version = std::move(name);
      dir = std::move(named);
    }
  }
  switchTo(std::move(version), std::move(dir));
}

std::pair<std::string, std::string> ActiveVersion::snapshot() const {
  ReaderLock lock(mu_);
  return {current_->version, current_->dir};
}

std::shared_ptr<ServedContent> ActiveVersion::content() const {
  ReaderLock lock(mu_);
  return current_;
}

void ActiveVersion::switchTo(std::string version, std::string dir) {
  auto next = std::make_shared<ServedContent>(std::move(version), std::move(dir), limits_);
  WriterLock lock(mu_);
  current_ = std::move(next);
}

}  // namespace pw
