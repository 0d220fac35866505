#ifndef PW_CACHE_PREFETCH_H_
#define PW_CACHE_PREFETCH_H_

#include <cstdint>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"

namespace pw {

class ActiveVersion;
class Layout;
class StorePermits;
class Upstream;

// Downloads one whole version and switches the service to it: the file
// list, every listed file into the staging directory with four workers, the
// marker, the swap into place, the record in "current.txt" and the switch of
// the active version. A version is switched in whole or not at all: on any
// failure before the swap the previous version stays active and on disk
// ("保留旧缓存"). The leftovers of other versions are the version check's to
// remove, once per check.
//
// Thread safety: one download at a time (`mu_`, taken within a check's turn,
// before the active version's lock). The parts it is given outlive it.
class Prefetcher {
 public:
  Prefetcher(const Upstream& upstream, const Layout& layout, ActiveVersion& active, StorePermits& permits,
             Logger& log)
      : upstream_(upstream), layout_(layout), active_(active), permits_(permits), log_(log) {}
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Downloads version `v` (it passes safeVer) and switches to it; the number
  // of files stored. Without `force`, nothing is done when `v` is the active
  // complete version. Blocks until the download has ended.
  std::pair<int64_t, Error> run(const Context& ctx, const std::string& v, bool force) EXCLUDES(mu_);

 private:
  const Upstream& upstream_;
  const Layout& layout_;
  ActiveVersion& active_;
  StorePermits& permits_;
  Logger& log_;
  Mutex mu_;  // one download at a time
};

// Replaces the version directory by the staging directory: an existing one
// is moved to `displaced` first and put back when the second rename fails.
Error swapDir(const std::string& staging, const std::string& versionDir, const std::string& displaced);

}  // namespace pw

#endif  // PW_CACHE_PREFETCH_H_
