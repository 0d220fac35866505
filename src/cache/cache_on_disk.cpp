/*
 * Reports on the cache from the disk alone, with no running service involved. servedOnDisk()
 * applies the checks of a starting service to the recorded version, and versionsOnDisk() walks
 * every version directory and passes its listed files through checkFile(). Both read the recorded
 * name and each version's files record afresh on every call, so two calls may differ if the cache
 * changes between them.
 */
#include "cache/cache_on_disk.h"

#include "cache/layout.h"
#include "cache/listed_bytes.h"
#include "cache/store.h"
#include "cache/version_files.h"
#include "platform/fs.h"

namespace pw {
namespace {

uint64_t sequenceOf(const VersionFiles& files) { return files.release() ? files.release()->manifest.sequence : 0; }

// Goes from cheap to costly: stat, then size, then content, so a file of the wrong size is never
// read.
FileOnDisk::State checkFile(const std::string& dir, const ListedFile& listed, const VersionFiles& files) {
  const std::string full = contentFilePath(dir, listed.path);
  auto [info, statErr] = fs::stat(full);
  if (statErr || info.isDir) return FileOnDisk::State::kMissing;
  const ReleaseFile* entry = files.entry(listed.path);
  if (!entry) return FileOnDisk::State::kPresent;
  if (info.size != entry->size) return FileOnDisk::State::kChanged;
  // Read as the file server would: a link or a device in a file's place is
  // no copy of the release (and a device would be read without end).
  auto [bytes, readErr] = fs::readRegularFile(full, entry->size);
  // These two errors mean something is there but is not the listed file; other read errors count
  // as missing.
  if (readErr.is(fs::errNotRegular) || readErr.is(fs::errTooLarge)) return FileOnDisk::State::kChanged;
  if (readErr) return FileOnDisk::State::kMissing;
  // checkListedBytes() yields an error on a mismatch, so a true result means changed.
  return checkListedBytes(*entry, bytes) ? FileOnDisk::State::kChanged : FileOnDisk::State::kOk;
}

}  // namespace

ServedOnDisk servedOnDisk(const Layout& layout) {
  ServedOnDisk served;
  served.recorded = layout.recordedVersion();
  served.dir = layout.live();
  if (served.recorded.empty()) return served;
  const std::string named = layout.versionDir(served.recorded);
  // The rule by which a starting service takes the recorded version.
  if (!dirComplete(named) || layout.refuseLinked(named)) return served;
  served.version = served.recorded;
  served.dir = named;
  served.complete = true;
  // The temporary pointer lives until the end of this statement, which keeps the record valid
  // during the call.
  served.sequence = sequenceOf(*VersionFiles::load(named));
  return served;
}

const char* fileStateWord(FileOnDisk::State state) {
  switch (state) {
    case FileOnDisk::State::kOk: return "ok";
    case FileOnDisk::State::kPresent: return "present";
    case FileOnDisk::State::kChanged: return "changed";
    case FileOnDisk::State::kMissing: return "missing";
  }
  return "missing";
}

std::vector<VersionOnDisk> versionsOnDisk(const Layout& layout) {
  std::vector<VersionOnDisk> versions;
  auto [entries, err] = fs::listDir(layout.versions());
  // A directory that can't be listed gives the same empty result as one without versions.
  if (err) return versions;
  const std::string recorded = layout.recordedVersion();
  for (const fs::DirEntry& e : entries) {
    if (!e.isDir) continue;
    VersionOnDisk v;
    v.name = e.name;
    v.dir = fs::join({layout.versions(), e.name});
    v.complete = dirComplete(v.dir);
    // Compares names only, so an incomplete version can be active here while servedOnDisk()
    // reports "live".
    v.active = e.name == recorded;
    const std::shared_ptr<const VersionFiles> files = VersionFiles::load(v.dir);
    v.recorded = files->known();
    v.sequence = sequenceOf(*files);
    for (const ListedFile& listed : files->listed()) v.files.push_back({listed.path, checkFile(v.dir, listed, *files)});
    versions.push_back(std::move(v));
  }
  return versions;
}

}  // namespace pw
