#ifndef PW_CACHE_ACTIVE_VERSION_H_
#define PW_CACHE_ACTIVE_VERSION_H_

#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "cache/hit_index.h"
#include "cache/open_files.h"

namespace pw {

class Layout;

// What is being served: the version name ("" for "live"), its content
// directory, the files of that directory held in memory and the few of them
// also kept open.
struct ServedContent {
  ServedContent(std::string v, std::string d, HitIndex::Limits limits)
      : version(std::move(v)), dir(std::move(d)), hits(dir, limits) {}
  const std::string version;
  const std::string dir;
  HitIndex hits;
  OpenFiles open;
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

  // Makes `version` in `dir` the active one; `dir` holds its marker. The
  // files held in memory go with the old content: the first request after
  // the switch reads the new directory.
  void switchTo(std::string version, std::string dir) EXCLUDES(mu_);

 private:
  const HitIndex::Limits limits_;
  mutable SharedMutex mu_;
  std::shared_ptr<ServedContent> current_ GUARDED_BY(mu_);
};

}  // namespace pw

#endif  // PW_CACHE_ACTIVE_VERSION_H_
