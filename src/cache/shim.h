#ifndef PW_CACHE_SHIM_H_
#define PW_CACHE_SHIM_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "cache/check_schedule.h"
#include "cache/check_record.h"
#include "cache/file_answer.h"
#include "cache/hit_index.h"
#include "cache/release_trust.h"
#include "cache/sync_outcome.h"
#include "cache/upstream.h"

namespace pw {

// The time limit of a version check asked for over HTTP.
inline constexpr std::chrono::seconds kManualSyncTimeout{60};

// Time settings of a Shim; tests shorten them.
struct ShimTimings {
  std::chrono::nanoseconds checkCooldown = std::chrono::seconds(3);
  std::chrono::nanoseconds forceCooldown = std::chrono::seconds(15);
  // Zero or less stands for kManualSyncTimeout.
  std::chrono::nanoseconds manualTimeout = kManualSyncTimeout;
  // The longest a held file rests on an old look at the disk (kHitRecheck).
  std::chrono::nanoseconds hitRecheck = kHitRecheck;
  std::chrono::milliseconds clientTimeout = kUpstreamExchangeLimit;
  // About this long after the start-up check and each periodic check ends,
  // the service checks on its own; zero or less: never.
  std::chrono::nanoseconds checkEvery = kDefaultCheckEvery;
};

// What /__health reports of the service.
struct ShimHealth {
  std::string version;  // "" while "live" serves
  std::string dir;      // the content directory served from
  bool syncing = false;
};

// The rollout decision for the newest release seen: whether this desktop
// takes it yet, by its bucket against the release's percentage.
struct RolloutView {
  std::string version;
  bool taken = false;
  int64_t bucket = 0;
  int64_t percentage = 0;
};

// What status reports of the service: what is served, how the checks went
// and what comes next. Nothing in it is a secret.
struct ShimStatus {
  std::string version;  // "" while "live" serves
  std::string dir;      // the content directory served from
  // Whether the served version is whole: false for "live", and for a
  // version in which a file was found missing or changed (the next check
  // repairs it).
  bool complete = false;
  uint64_t sequence = 0;  // the served release's sequence number; 0 for none
  bool syncing = false;
  CheckHistoryView checks;
  // When the next periodic check is due; none while none is scheduled.
  std::optional<std::chrono::system_clock::time_point> nextCheck;
  std::optional<RolloutView> rollout;
  std::vector<std::string> trustedKeyIds;
  std::string app;      // the add-in whose releases are taken
  std::string channel;  // the release channel taken
  std::vector<RouteUsed> routes;  // the way last taken to each upstream server
};

// The service object of a `serve` process. Its verbs: serve() answers a
// file request, syncNow() runs a version check asked for by a client,
// startChecks() the checks of its own, health() tells what is served.
// Everything else (the cache on disk, the active version, the hit index, the
// fills in flight, the check's turn and cooldowns) is its own, behind this
// header (cache/shim_parts.h): its callers see the verbs only.
//
// Thread safety: the fixed fields are written by the constructor only and
// read without a lock. Locks are always taken in this order, never another:
// the check's turn (SyncControl), then the download's (Prefetcher), then the
// active version's lock. SyncControl's state lock, the flight table, the hit
// index of the served content and the store permits are leaves, held for one
// look-up or change. No lock is held across file or network work, and none
// across a coroutine's wait.
class Shim {
 public:
  // Builds the service object and loads the active version; a run that was
  // killed is recovered first. Never fails. `logger` may be null (lines are
  // then dropped); it must outlive the Shim. File work and checks run on
  // `pool` (which must outlive the Shim), or on a pool of the Shim's own
  // when it is null.
  // `trust` is what releases are taken for (cache/release_trust.h).
  Shim(std::string_view upstream, std::string cacheRoot, Logger* logger, ShimTimings timings = ShimTimings(),
       BlockingPool* pool = nullptr, ReleaseTrust trust = ReleaseTrust());
  // The same, fetching through `client` (serve passes one set up with the
  // proxy and its log; tests pass a client of their own).
  Shim(std::string_view upstream, std::string cacheRoot, Logger* logger, ShimTimings timings,
       std::unique_ptr<HttpClient> client, BlockingPool* pool = nullptr, ReleaseTrust trust = ReleaseTrust());
  // Runs stop(), then waits for the work it handed to the pool.
  ~Shim();
  Shim(const Shim&) = delete;
  Shim& operator=(const Shim&) = delete;

  // Ends the service's own work: the fetches that no request owns (fills,
  // the start-up download) see their context cancelled.
  void stop();

  // The upstream base URL without trailing "/".
  const std::string& upstream() const;
  const std::string& cacheRoot() const;
  const ShimTimings& timings() const;

  // A request for request path `p` (decoded, "/" first; the query plays no
  // part): the answer now, or the task that finds it (cache/file_serving.h).
  FileLookup serve(std::string p);

  // A version check asked for by a client: refused at once with errSyncBusy
  // while another runs, and with a CooldownError while its kind's cooldown
  // lasts; otherwise run on the pool, bounded by `ctx` (check and download).
  boost::asio::awaitable<std::pair<SyncResult, Error>> syncNow(bool force, Context ctx);
  // The check of the start, in the background: it takes its turn now, so
  // that a client's check meanwhile is busy, and runs on the pool; the
  // version document within kVersionDocLimit of now, a download under its
  // own deadline; before its fetches it removes the temporary files that
  // interrupted stores of other runs left in the active directory. `ended`
  // gets its error (none on success), on the pool.
  // Then the periodic checks (timings().checkEvery, cache/check_schedule.h),
  // woken by `driver`: each waits for its turn (a client's check that runs
  // meanwhile is not refused, and nothing waits longer for it than for any
  // check), runs as the start-up check does and logs its failure.
  void startChecks(std::unique_ptr<ScheduleDriver> driver, std::function<void(Error)> ended);
  // When the next periodic check is due; none while none is planned (one
  // is running, or they are off).
  std::optional<Clock::time_point> nextPeriodicCheck() const;
  // The same check, waiting for its turn and then for its end: `ctx` bounds
  // the version document only.
  Error sync(const Context& ctx);

  ShimHealth health() const;
  // What status reports; no file or network work, so that it answers at
  // once on the calling thread.
  ShimStatus status() const;

  // A consistent copy of the active version and its directory.
  std::pair<std::string, std::string> active() const;

 private:
  friend class ShimTestAccess;
  struct Parts;

  const std::unique_ptr<Parts> parts_;
};

}  // namespace pw

#endif  // PW_CACHE_SHIM_H_
