#include "cache/active_version.h"

#include "base/strings.h"
#include "platform/fs.h"

namespace pw {

void ActiveVersion::load(const std::string& cacheRoot) {
  // "live" serves until a complete version is found; it exists at every start.
  std::string live = fs::join({cacheRoot, "live"});
  (void)fs::makeDirs(live, 0755);
  std::string version;
  std::string dir = live;

  auto [content, err] = fs::readFile(fs::join({cacheRoot, "current.txt"}));
  std::string name(trimSpace(content));
  if (!err && safeVer(name)) {
    std::string named = fs::join({cacheRoot, "versions", name});
    if (dirComplete(named)) {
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
