#ifndef PW_CACHE_ACTIVE_VERSION_H_
#define PW_CACHE_ACTIVE_VERSION_H_

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "cache/hit_index.h"
#include "cache/open_files.h"
#include "cache/version_files.h"

namespace pw {

class Layout;

// What is being served: the version name ("" for "live"), its content
// directory, what is known of its files, the files of that directory held
// in memory and the few of them also kept open.
struct ServedContent {
  ServedContent(std::string v, std::string d, std::shared_ptr<const VersionFiles> f, HitIndex::Limits limits)
      : version(std::move(v)), dir(std::move(d)), files(std::move(f)), hits(dir, limits) {}
  const std::string version;
  const std::string dir;
  const std::shared_ptr<const VersionFiles> files;  // never null
  HitIndex hits;
  OpenFiles open;
  // A listed file was found missing, unreadable or changed: the next check
  // downloads what the version lacks.
  std::atomic<bool> repairDue{false};

  // Whether a file too big to hold was found as its release lists it when
  // the disk looked as `stamp` shows; verified() records that it was.
  bool wasVerified(const std::string& p, const HitIndex::Stamp& stamp) const EXCLUDES(verifiedMu_);
  void verified(const std::string& p, const HitIndex::Stamp& stamp) EXCLUDES(verifiedMu_);

 private:
  mutable Mutex verifiedMu_;  // a leaf
  std::unordered_map<std::string, HitIndex::Stamp> verified_ GUARDED_BY(verifiedMu_);
};

// The version being served and its content directory: the empty name and
// "live" under the cache root, or a complete version under "versions".
//
// Thread safety: the current content is guarded by `mu_`, held shared only
// to copy it and exclusively only to replace it. No file or network work is
// done under it. The lock order is the service's (cache/shim.h).
class ActiveVersion {
 public:
  // Every served content's hit index has these limits.
  explicit ActiveVersion(HitIndex::Limits limits = HitIndex::Limits()) : limits_(limits) {}

  // Sets the active version from the cache as a service start finds it:
  // "live" (made if missing) unless "current.txt" names a complete version
  // (one not reached through a symbolic link). Never fails; every problem
  // leaves the service on "live".
  void load(const Layout& layout) EXCLUDES(mu_);

  // A consistent copy of the version name and its directory.
  std::pair<std::string, std::string> snapshot() const EXCLUDES(mu_);

  // The content being served, with its hit index; one copy serves a whole
  // request even when a switch happens meanwhile.
  std::shared_ptr<ServedContent> content() const EXCLUDES(mu_);

  // Makes `version` in `dir`, whose files are `files`, the active one;
  // `dir` holds its marker. The files held in memory go with the old
  // content: the first request after the switch reads the new directory.
  void switchTo(std::string version, std::string dir, std::shared_ptr<const VersionFiles> files) EXCLUDES(mu_);

 private:
  const HitIndex::Limits limits_;
  mutable SharedMutex mu_;
  std::shared_ptr<ServedContent> current_ GUARDED_BY(mu_);
};

}  // namespace pw

#endif  // PW_CACHE_ACTIVE_VERSION_H_
