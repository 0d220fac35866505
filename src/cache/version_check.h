#ifndef PW_CACHE_VERSION_CHECK_H_
#define PW_CACHE_VERSION_CHECK_H_

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "cache/prefetch.h"
#include "base/mutex.h"
#include "cache/release_trust.h"
#include "cache/rollout.h"
#include "cache/sync_outcome.h"

namespace pw {

class ActiveVersion;
struct CheckPlan;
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

// One version check: reads "version.json", decides what to do with it
// (planCheck, check_plan.h) and carries that out: a download and switch by
// the prefetch, and the record of a trusted release's sequence number.
// Beside version.json the decision may need the release manifest
// "release.json" (and, while keys are trusted, its signatures
// "release.json.sig"), which the download then follows (release_trust.h).
// version.json is asked for with the validators of the last one that the
// active version came from: its 304 means unchanged. On every way out it
// removes the cache's leftovers (once per check) and then opens the ready
// gate (only the first check of the process has an effect there).
//
// Thread safety: run() is called only within a check's turn (SyncControl),
// so no other check, download or switch runs beside it; the remembered
// version document and the install id are touched only there; the last
// rollout decision has a leaf lock of its own, for status. The parts it is
// given outlive it.
class VersionCheck {
 public:
  VersionCheck(const Upstream& upstream, const Layout& layout, ActiveVersion& active, Prefetcher& prefetcher,
               SyncControl& control, const ReleaseTrust& trust, Logger& log)
      : upstream_(upstream), layout_(layout), active_(active), prefetcher_(prefetcher), control_(control),
        trust_(trust), log_(log) {}
  VersionCheck(const VersionCheck&) = delete;
  VersionCheck& operator=(const VersionCheck&) = delete;

  // `checkCtx` bounds the version document, `downloadBase` is the parent of
  // the download's own deadline. Blocks until the check has ended.
  std::pair<SyncResult, Error> run(const Context& checkCtx, const Context& downloadBase, bool force);

  // The decision on the newest staged release of another version seen;
  // none before one. Safe from any thread.
  std::optional<RolloutDecision> lastRollout() const EXCLUDES(rolloutMu_);

 private:
  // What version.json named, and whether it was answered 304.
  struct VersionDoc {
    std::string name;
    std::string etag;
    std::string lastModified;
    bool unchanged = false;
  };

  std::pair<SyncResult, Error> check(const Context& checkCtx, const Context& downloadBase, bool force);
  // Records the sequence number of a trusted release once its files are the
  // active ones; the number of files a download stored.
  std::pair<DownloadCounts, Error> carryOut(const CheckPlan& plan, const Context& downloadBase);
  std::pair<VersionDoc, Error> readVersion(const Context& ctx, bool force) const;
  ReleaseDocs fetchReleaseDocs(const Context& ctx) const;
  // Read (or made) once, when a staged release first needs it.
  std::pair<std::string, Error> installId();
  // Keeps the decision for status, and logs a turn not yet come once per
  // version and share.
  void noteRollout(const RolloutDecision& decision) EXCLUDES(rolloutMu_);

  const Upstream& upstream_;
  const Layout& layout_;
  ActiveVersion& active_;
  Prefetcher& prefetcher_;
  SyncControl& control_;
  const ReleaseTrust& trust_;
  Logger& log_;
  // The version document that the active version came from, as the last
  // check that ended with it active read it.
  VersionDoc known_;
  std::string installId_;

  mutable Mutex rolloutMu_;  // a leaf, held for one look or change
  std::optional<RolloutDecision> lastRollout_ GUARDED_BY(rolloutMu_);
};

}  // namespace pw

#endif  // PW_CACHE_VERSION_CHECK_H_
