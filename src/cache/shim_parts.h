#ifndef PW_CACHE_SHIM_PARTS_H_
#define PW_CACHE_SHIM_PARTS_H_

// The parts of a Shim, for its own source and for tests only: nothing that
// calls the service's verbs includes this.
#include <memory>

#include "base/blocking_pool.h"
#include "base/context.h"
#include "base/detached_work.h"
#include "base/logger.h"
#include "cache/active_version.h"
#include "cache/check_schedule.h"
#include "cache/check_record.h"
#include "cache/file_serving.h"
#include "cache/layout.h"
#include "cache/prefetch.h"
#include "cache/retry_after.h"
#include "cache/shim.h"
#include "cache/store_permits.h"
#include "cache/sync_control.h"
#include "cache/upstream.h"
#include "cache/version_check.h"

namespace pw {

// Made in this order and torn down in the reverse one; the work handed to
// the pool has run (Shim::~Shim) before any part goes.
struct Shim::Parts {
  Parts(std::string_view upstreamUrl, std::string root, Logger* logger, ShimTimings t,
        std::unique_ptr<HttpClient> client, BlockingPool* given, ReleaseTrust releaseTrust);

  // --- Fixed after construction.
  DiscardLogger discard;  // before log, which may refer to it
  Logger& log;
  const ShimTimings timings;
  const Layout layout;
  const Upstream upstream;
  // What the upstream asks of the requests of a check; the checks' own
  // view of the upstream notes it.
  RetryAfterRecord retryAfter;
  const Upstream checkUpstream = upstream.noting(retryAfter);
  const ReleaseTrust trust;
  std::unique_ptr<BlockingPool> ownPool;
  BlockingPool& pool;

  // --- The parts, each with its own lock.
  ScopedContext life = withCancel(Context::background());
  ActiveVersion active{HitIndex::Limits{.recheck = timings.hitRecheck}};
  SyncControl sync;
  StorePermits permits;
  Prefetcher prefetcher{checkUpstream, layout, active, permits, log};
  VersionCheck check{checkUpstream, layout, active, prefetcher, sync, trust, log};
  FileServing files{layout, active, sync, upstream, permits, trust, pool, life, log};

  CheckHistory checks;

  // The start-up and periodic checks, which nobody awaits.
  DetachedWork startup;
  CheckSchedule schedule{timings.checkEvery, [this] { periodicDue(); }, log};

  // Keeps the record of a check that began at `started` (`begun` on the
  // monotonic clock) and logs what it cost when it succeeded.
  void recordCheck(CheckKind kind, std::chrono::system_clock::time_point started, Clock::time_point begun,
                   const SyncResult& result, const Error& err);

  std::pair<SyncResult, Error> checkAsked(SyncControl::Turn turn, const Context& ctx, bool force);
  // A check of the service's own, at start-up or periodic; what it did
  // for the schedule.
  ScheduledEnd checkOwn(SyncControl::Turn turn, CheckKind kind, const Context& ctx, Error& err);
  // Removes what interrupted stores of other runs left in the active
  // directory, with the stores into it held off; in the start-up check's
  // turn, before its fetches.
  void clearInterruptedStores();
  // A periodic check is due: it waits for its turn, then runs on the pool.
  void periodicDue();
  void checkPeriodic(SyncControl::Turn turn);
};

}  // namespace pw

#endif  // PW_CACHE_SHIM_PARTS_H_
