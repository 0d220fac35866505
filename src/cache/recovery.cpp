#include "cache/recovery.h"

#include <vector>

#include "base/crash_point.h"
#include "base/strings.h"
#include "cache/active_version.h"
#include "platform/fs.h"

namespace pw {
namespace {

// The version that "current.txt" names, or "" when it names none.
std::string recordedVersion(const std::string& cacheRoot) {
  auto [content, err] = fs::readFile(fs::join({cacheRoot, "current.txt"}));
  if (err) return "";
  std::string name(trimSpace(content));
  return safeVer(name) ? name : "";
}

void removeLogged(const std::string& path, Logger& log) {
  if (Error err = fs::removeAll(path)) {
    log.printf("清理残留失败：%v", err);
    return;
  }
  crashPoint("cleanup.removed", path);
}

// Removes the temporary files of interrupted atomic writes below `dir`.
void removeTempFiles(const std::string& dir, Logger& log) {
  auto [entries, err] = fs::listDir(dir);
  if (err) return;
  for (const fs::DirEntry& entry : entries) {
    const std::string path = fs::join({dir, entry.name});
    if (entry.isDir) {
      removeTempFiles(path, log);
    } else if (fs::isTempFileName(entry.name)) {
      removeLogged(path, log);
    }
  }
}

}  // namespace

void recoverInterruptedSwap(const std::string& cacheRoot, Logger& log) {
  const std::string v = recordedVersion(cacheRoot);
  if (v.empty()) return;
  const std::string versionDir = fs::join({cacheRoot, "versions", v});
  if (dirComplete(versionDir)) return;

  for (const char* suffix : {".tmp", ".old"}) {
    const std::string copy = versionDir + suffix;
    if (!dirComplete(copy)) continue;
    // What stands at the name is not complete (a store may have made it
    // between the renames): the complete copy takes its place.
    if (Error err = fs::removeAll(versionDir)) {
      log.printf("恢复中断的版本切换失败：%v", err);
      return;
    }
    crashPoint("recovery.cleared", versionDir);
    if (Error err = fs::rename(copy, versionDir, fs::Flush::durable)) {
      log.printf("恢复中断的版本切换失败：%v", err);
      return;
    }
    crashPoint("recovery.restored", versionDir);
    log.printf("已恢复中断的版本切换：版本 %s（取自 %s%s）", v, v, suffix);
    return;
  }
}

void removeLeftovers(const std::string& cacheRoot, const std::string& activeVersion, LeftoverScope scope,
                     Logger& log) {
  // While "live" serves, a complete version is kept: "current.txt" may have
  // been lost, and that copy may be all the offline cache there is.
  const bool liveActive = activeVersion.empty();
  const std::string versions = fs::join({cacheRoot, "versions"});
  if (auto [entries, err] = fs::listDir(versions); !err) {
    for (const fs::DirEntry& entry : entries) {
      if (!entry.isDir || entry.name == activeVersion) continue;
      const std::string path = fs::join({versions, entry.name});
      if (liveActive && dirComplete(path)) continue;
      removeLogged(path, log);
    }
  }

  // Only the switch writes in the cache root itself, and it is not running.
  if (auto [entries, err] = fs::listDir(cacheRoot); !err) {
    for (const fs::DirEntry& entry : entries) {
      if (!entry.isDir && fs::isTempFileName(entry.name)) removeLogged(fs::join({cacheRoot, entry.name}), log);
    }
  }

  // On-demand stores write only into the active directory.
  if (scope == LeftoverScope::atStart || !liveActive) removeTempFiles(fs::join({cacheRoot, "live"}), log);
  if (scope == LeftoverScope::atStart && !liveActive) removeTempFiles(fs::join({versions, activeVersion}), log);
}

}  // namespace pw
