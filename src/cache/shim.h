#ifndef PW_CACHE_SHIM_H_
#define PW_CACHE_SHIM_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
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

// Time settings of a Shim; tests shorten them.
struct ShimTimings {
  std::chrono::nanoseconds checkCooldown = std::chrono::seconds(3);
  std::chrono::nanoseconds forceCooldown = std::chrono::seconds(15);
  std::chrono::nanoseconds manualTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds clientTimeout{20000};
};

// The service object of a `serve` process: its fixed configuration, the
// active version, the in-flight fetches, the store permits and the version
// checks' bookkeeping, each in a piece of its own.
//
// Thread safety: the fixed fields are written by the constructor only and
// read without a lock. Locks are always taken in this order, never another:
// the check's turn (SyncControl), then prefetchMu_ (one download at a time),
// then the active version's lock. SyncControl's state lock, the flight table
// and the store permits are leaves, held for one look-up or change. No lock
// is held across file or network work.
class Shim {
 public:
  // Builds the service object and loads the active version. Never fails.
  // `logger` may be null (lines are then dropped); it must outlive the Shim.
  Shim(std::string_view upstream, std::string cacheRoot, Logger* logger,
       ShimTimings timings = ShimTimings());
  // For tests: a Shim with its own HTTP client.
  Shim(std::string_view upstream, std::string cacheRoot, Logger* logger, ShimTimings timings,
       std::unique_ptr<HttpClient> client);
  Shim(const Shim&) = delete;
  Shim& operator=(const Shim&) = delete;

  // The upstream base URL without trailing "/".
  const std::string& upstream() const { return upstream_; }
  const std::string& cacheRoot() const { return cacheRoot_; }
  const ShimTimings& timings() const { return timings_; }
  Logger& log() const { return log_; }

  // One GET of `path` under the upstream base URL (cache/upstream.cpp).
  FetchResult fetch(const Context& ctx, std::string_view path) const;

  // Version checks (cache/sync.cpp). syncNow refuses while another check
  // runs or its kind's cooldown lasts; sync waits for its turn, has no
  // cooldown and gives a download a deadline of its own.
  Error sync(const Context& ctx);
  std::pair<SyncResult, Error> syncNow(const Context& ctx, bool force);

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
  SyncControl sync_;
  std::mutex prefetchMu_;  // one download at a time
  ActiveVersion active_;
  FlightGroup flights_;
  StorePermits permits_;
};

// Replaces the version directory by the staging directory: an existing one is
// moved to "<versionDir>.old" first and put back when the second rename fails.
Error swapDir(const std::string& staging, const std::string& versionDir);

}  // namespace pw

#endif  // PW_CACHE_SHIM_H_
