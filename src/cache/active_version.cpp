#include "cache/active_version.h"

#include <mutex>

#include "base/strings.h"
#include "platform/fs.h"

namespace pw {

void ActiveVersion::load(const std::string& cacheRoot) {
  // Runs before any other thread can see the service; the lock is taken all
  // the same, so the fields are never written without it.
  std::unique_lock lock(mu_);
  // "live" serves until a complete version is found; it exists at every start.
  dir_ = fs::join({cacheRoot, "live"});
  version_.clear();
  (void)fs::makeDirs(dir_, 0755);

  auto [content, err] = fs::readFile(fs::join({cacheRoot, "current.txt"}));
  if (err) return;
  std::string name(trimSpace(content));
  if (!safeVer(name)) return;
  std::string dir = fs::join({cacheRoot, "versions", name});
  if (!dirComplete(dir)) return;
  version_ = std::move(name);
  dir_ = std::move(dir);
}

std::pair<std::string, std::string> ActiveVersion::snapshot() const {
  std::shared_lock lock(mu_);
  return {version_, dir_};
}

void ActiveVersion::switchTo(std::string version, std::string dir) {
  std::unique_lock lock(mu_);
  version_ = std::move(version);
  dir_ = std::move(dir);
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
