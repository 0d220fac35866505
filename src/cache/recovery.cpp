#include "cache/recovery.h"

#include <vector>

#include "base/crash_point.h"
#include "platform/fs.h"

namespace pw {
namespace {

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
    } else if (Layout::isTemporary(entry.name)) {
      removeLogged(path, log);
    }
  }
}

// The same in one of the cache's content directories, unless it is reached
// through a symbolic link.
void removeTempFilesIn(const Layout& layout, const std::string& dir, Logger& log) {
  if (!layout.refuseLinked(dir)) removeTempFiles(dir, log);
}

}  // namespace

void recoverInterruptedSwap(const Layout& layout, Logger& log) {
  const std::string v = layout.recordedVersion();
  if (v.empty() || layout.refuseLinked(layout.versions())) return;
  const std::string versionDir = layout.versionDir(v);
  if (dirComplete(versionDir)) return;

  for (const std::string& copy : {layout.stagingDir(v), layout.displacedDir(v)}) {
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
    log.printf("已恢复中断的版本切换：版本 %s（取自 %s）", v, v + copy.substr(versionDir.size()));
    return;
  }
}

void removeLeftovers(const Layout& layout, const std::string& activeVersion, Logger& log) {
  // While "live" serves, a complete version is kept: "current.txt" may have
  // been lost, and that copy may be all the offline cache there is.
  const bool liveActive = activeVersion.empty();
  const std::string versions = layout.versions();
  if (Error err = layout.refuseLinked(versions)) {
    log.printf("清理残留失败：%v", err);
  } else if (auto [entries, listErr] = fs::listDir(versions); !listErr) {
    for (const fs::DirEntry& entry : entries) {
      if (!entry.isDir || entry.name == activeVersion) continue;
      const std::string path = fs::join({versions, entry.name});
      if (liveActive && dirComplete(path)) continue;
      removeLogged(path, log);
    }
  }

  // Only the switch writes in the cache root itself, and it is not running.
  if (auto [entries, err] = fs::listDir(layout.root()); !err) {
    for (const fs::DirEntry& entry : entries) {
      if (!entry.isDir && Layout::isTemporary(entry.name)) removeLogged(fs::join({layout.root(), entry.name}), log);
    }
  }

  // On-demand stores write only into the active directory.
  if (!liveActive) removeTempFilesIn(layout, layout.live(), log);
}

void removeInterruptedStores(const Layout& layout, const std::string& activeVersion, Logger& log) {
  removeTempFilesIn(layout, activeVersion.empty() ? layout.live() : layout.versionDir(activeVersion), log);
}

}  // namespace pw
