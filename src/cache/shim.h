#ifndef PW_CACHE_SHIM_H_
#define PW_CACHE_SHIM_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "cache/active_version.h"
#include "cache/flight_group.h"
#include "cache/store_permits.h"
#include "cache/sync.h"
#include "cache/sync_outcome.h"
#include "platform/http_client.h"

namespace pw {

// Result of one upstream GET.
struct FetchResult {
  int status = 0;
  std::string body;
  std::string contentType;
  Error err;
};

// The time limit of a version check asked for over HTTP.
inline constexpr std::chrono::seconds kManualSyncTimeout{60};

// Time settings of a Shim; tests shorten them.
struct ShimTimings {
  std::chrono::nanoseconds checkCooldown = std::chrono::seconds(3);
  std::chrono::nanoseconds forceCooldown = std::chrono::seconds(15);
  std::chrono::nanoseconds manualTimeout = kManualSyncTimeout;
  // How old a held file's last look may get before it is looked at again.
  std::chrono::nanoseconds hitRecheck = HitIndex::Limits().recheckAfter;
  std::chrono::milliseconds clientTimeout{20000};
};

// The service object of a `serve` process: its fixed configuration, the
// active version, the in-flight fetches, the store permits and the version
// checks' bookkeeping, each in a piece of its own.
//
// Thread safety: the fixed fields are written by the constructor only and
// read without a lock. Locks are always taken in this order, never another:
// the check's turn (SyncControl), then prefetchMu_ (one download at a time),
// then the active version's lock. SyncControl's state lock, the flight table,
// the hit index of the served content and the store permits are leaves, held
// for one look-up or change. No lock is held across file or network work, and
// none across a coroutine's wait.
class Shim {
 public:
  // Builds the service object and loads the active version. Never fails.
  // `logger` may be null (lines are then dropped); it must outlive the Shim.
  Shim(std::string_view upstream, std::string cacheRoot, Logger* logger,
       ShimTimings timings = ShimTimings());
  // For tests: a Shim with its own HTTP client.
  Shim(std::string_view upstream, std::string cacheRoot, Logger* logger, ShimTimings timings,
       std::unique_ptr<HttpClient> client);
  // Runs stop(); the HTTP client then ends what still runs.
  ~Shim() { stop(); }
  Shim(const Shim&) = delete;
  Shim& operator=(const Shim&) = delete;

  // Ends the service's own work: the fetches that no request owns (on-demand
  // fills, the start-up download) see their context cancelled.
  void stop() { life_.cancel(); }
  // The parent of that work; cancelled by stop().
  const Context& lifetime() const { return life_; }

  // The upstream base URL without trailing "/".
  const std::string& upstream() const { return upstream_; }
  const std::string& cacheRoot() const { return cacheRoot_; }
  const ShimTimings& timings() const { return timings_; }
  Logger& log() const { return log_; }

  // One GET of `path` under the upstream base URL (cache/upstream.cpp).
  FetchResult fetch(const Context& ctx, std::string_view path) const;
  // The same GET, started at once: `done` gets the result exactly once, on
  // the HTTP client's thread; no thread waits. Only when no URL can be made
  // of `path` does `done` run inside this call, with that error.
  void startFetch(const Context& ctx, std::string_view path, std::function<void(FetchResult)> done) const;

  // Version checks (cache/sync.cpp). syncNow refuses while another check
  // runs or its kind's cooldown lasts; sync waits for its turn, has no
  // cooldown and gives a download a deadline of its own. Both block; the
  // forms given a turn run a check whose turn was taken beforehand (on a
  // thread that must not wait) and end the turn when they return.
  Error sync(const Context& ctx);
  Error sync(SyncControl::Turn turn, const Context& ctx);
  std::pair<SyncResult, Error> syncNow(const Context& ctx, bool force);
  std::pair<SyncResult, Error> syncNow(SyncControl::Turn turn, const Context& ctx, bool force);

  // Downloads version `v` into staging and switches to it (cache/prefetch.cpp);
  // the number of files stored. Without `force`, nothing is done when `v` is
  // the active complete version.
  std::pair<int64_t, Error> prefetch(const Context& ctx, const std::string& v, bool force);
  // Removes the cache's leftovers: every directory under "versions" but
  // `keep`'s, and temporary files outside the active directory (see
  // removeLeftovers in cache/recovery.h). Only within a check's turn or a
  // download, never beside one.
  void cleanupVersions(const std::string& keep);

  // A consistent copy of the active version and its directory.
  std::pair<std::string, std::string> active() const { return active_.snapshot(); }
  // The content being served, with the files of its directory held in memory.
  std::shared_ptr<ServedContent> content() const { return active_.content(); }

  SyncControl& syncControl() { return sync_; }
  const SyncControl& syncControl() const { return sync_; }
  FlightGroup& flights() { return flights_; }

  // Leave for one on-demand store into a content directory. Allowed only
  // while `dir` is the active directory and no version swap of `dir` runs; a
  // swap of `dir` waits until every allowed permit for it is gone. Hold the
  // permit across the whole store:
  //   if (auto permit = shim.permitStore(dir); permit.allowed()) storeTo(dir, ...);
  using StorePermit = StorePermits::Permit;
  [[nodiscard]] StorePermit permitStore(const std::string& dir);

 private:
  std::pair<SyncResult, Error> runSync(const Context& checkCtx, const Context& downloadBase, bool force);

  // --- Fixed after construction.
  DiscardLogger discard_;  // before log_, which may refer to it
  const std::unique_ptr<HttpClient> client_;
  const std::string upstream_;
  const std::string cacheRoot_;
  const ShimTimings timings_;
  Logger& log_;

  // --- Guarded state, each piece with its own lock.
  ScopedContext life_ = withCancel(Context::background());
  SyncControl sync_;
  Mutex prefetchMu_;  // one download at a time
  ActiveVersion active_{HitIndex::Limits{.recheckAfter = timings_.hitRecheck}};
  FlightGroup flights_;
  StorePermits permits_;
};

// Replaces the version directory by the staging directory: an existing one is
// moved to "<versionDir>.old" first and put back when the second rename fails.
Error swapDir(const std::string& staging, const std::string& versionDir);

}  // namespace pw

#endif  // PW_CACHE_SHIM_H_
