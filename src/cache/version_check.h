#ifndef PW_CACHE_VERSION_CHECK_H_
#define PW_CACHE_VERSION_CHECK_H_

#include <chrono>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "cache/sync_outcome.h"

namespace pw {

class ActiveVersion;
class Layout;
class Prefetcher;
class SyncControl;
class Upstream;

// The longest the version document may take to arrive; the start-up check
// as a whole is given as long to reach it.
inline constexpr std::chrono::seconds kVersionDocLimit{5};
// The longest a download that a check starts may take, its file list
// included.
inline constexpr std::chrono::seconds kDownloadLimit{120};

// One version check: reads "version.json" and, when it names a version other
// than the active complete one (or a forced re-download is asked for), has
// the prefetch download and switch to it. On every way out it removes the
// cache's leftovers (once per check) and then opens the ready gate (only the
// first check of the process has an effect there).
//
// Thread safety: run() is called only within a check's turn (SyncControl),
// so no other check, download or switch runs beside it. The parts it is
// given outlive it.
class VersionCheck {
 public:
  VersionCheck(const Upstream& upstream, const Layout& layout, ActiveVersion& active, Prefetcher& prefetcher,
               SyncControl& control, Logger& log)
      : upstream_(upstream), layout_(layout), active_(active), prefetcher_(prefetcher), control_(control),
        log_(log) {}
  VersionCheck(const VersionCheck&) = delete;
  VersionCheck& operator=(const VersionCheck&) = delete;

  // `checkCtx` bounds the version document, `downloadBase` is the parent of
  // the download's own deadline. Blocks until the check has ended.
  std::pair<SyncResult, Error> run(const Context& checkCtx, const Context& downloadBase, bool force);

 private:
  std::pair<SyncResult, Error> check(const Context& checkCtx, const Context& downloadBase, bool force);

  const Upstream& upstream_;
  const Layout& layout_;
  ActiveVersion& active_;
  Prefetcher& prefetcher_;
  SyncControl& control_;
  Logger& log_;
};

}  // namespace pw

#endif  // PW_CACHE_VERSION_CHECK_H_
