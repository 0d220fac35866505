#ifndef PW_CACHE_SHIM_H_
#define PW_CACHE_SHIM_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/build_info.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gate.h"
#include "base/logger.h"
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

// One upstream fetch shared by every request for the same key meanwhile.
// Written once by the request that fetches, before `done` opens; read only
// afterwards.
struct Flight {
  Gate done;
  std::shared_ptr<const std::string> data;
  std::string ctype;
  int stat = 0;
  Error err;
};

// Time settings of a Shim; tests shorten them.
struct ShimTimings {
  std::chrono::nanoseconds checkCooldown = std::chrono::seconds(3);
  std::chrono::nanoseconds forceCooldown = std::chrono::seconds(15);
  std::chrono::nanoseconds manualTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds clientTimeout{20000};
};

// The service object of a `serve` process: configuration, the active version,
// the ready gate, the in-flight fetches and the sync bookkeeping.
//
// Thread safety: fixed fields are written by the constructor only. Locks are
// always taken in the order syncMu, prefetchMu, mu; stateMu and flightMu are
// leaves held for one read or write. No lock is held across file or network
// work.
class Shim {
  // Declared first: `log` may refer to discard_, so it must exist before.
  DiscardLogger discard_;
  std::unique_ptr<HttpClient> client_;

 public:
  // NewShim: builds the record and loads the active version. Never fails.
  // `logger` may be null (lines are then dropped); it must outlive the Shim.
  Shim(std::string_view upstream, std::string cacheRoot, Logger* logger,
       ShimTimings timings = ShimTimings());
  // For tests: a Shim with its own HTTP client.
  Shim(std::string_view upstream, std::string cacheRoot, Logger* logger, ShimTimings timings,
       std::unique_ptr<HttpClient> client);
  Shim(const Shim&) = delete;
  Shim& operator=(const Shim&) = delete;

  // One GET of `path` under the upstream base URL (cache/upstream.cpp).
  FetchResult fetch(const Context& ctx, std::string_view path) const;

  // Version check (cache/sync.cpp).
  Error sync(const Context& ctx);
  std::pair<SyncResult, Error> syncNow(const Context& ctx, bool force);
  std::pair<SyncResult, Error> runSync(const Context& checkCtx, const Context& downloadBase, bool force);

  // Download and switch (cache/prefetch.cpp).
  std::pair<int64_t, Error> prefetch(const Context& ctx, const std::string& version, bool force);
  void cleanupVersions(const std::string& keep);

  // A consistent copy of the active version and its directory (shared lock).
  std::pair<std::string, std::string> active() const;

  // Leave for one on-demand store into a content directory. Allowed only
  // while `dir` is the active directory and no version swap of `dir` runs; a
  // swap of `dir` waits until every allowed permit for it is gone. Hold the
  // permit across the whole store:
  //   if (auto permit = shim.permitStore(dir); permit.allowed()) storeTo(dir, ...);
  class StorePermit {
   public:
    StorePermit() = default;
    StorePermit(StorePermit&& other) noexcept : shim_(other.shim_), dir_(std::move(other.dir_)) {
      other.shim_ = nullptr;
    }
    StorePermit& operator=(StorePermit&&) = delete;
    StorePermit(const StorePermit&) = delete;
    ~StorePermit();
    bool allowed() const { return shim_ != nullptr; }

   private:
    friend class Shim;
    StorePermit(Shim* shim, std::string dir) : shim_(shim), dir_(std::move(dir)) {}
    Shim* shim_ = nullptr;
    std::string dir_;
  };
  [[nodiscard]] StorePermit permitStore(const std::string& dir);

  // --- Fixed after construction.
  const std::string upstream;   // base URL without trailing "/"
  const std::string cacheRoot;
  const ShimTimings timings;
  Logger& log;

  // --- Active version, guarded by mu (exclusive only to replace both).
  mutable std::shared_mutex mu;
  std::string activeVersion;  // "" or a name passing safeVer
  std::string activeDir;      // "live" under cacheRoot, or versions/<activeVersion>

  // --- Ready gate: opened once, through `once`, when the first check ends.
  Gate ready;
  std::once_flag once;

  // --- One download at a time.
  std::mutex prefetchMu;

  // --- In-flight upstream fetches, keyed by "<dir>|<path>".
  std::mutex flightMu;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;

  // --- Sync bookkeeping.
  std::mutex syncMu;
  std::atomic<bool> syncing{false};
  std::mutex stateMu;
  Clock::time_point lastCheckEnd{};  // zero: never
  Clock::time_point lastForceEnd{};

 private:
  void loadActive();
  // Stops new store permits for `dir` and waits for the held ones to end;
  // endSwap() lifts the stop (cache/prefetch.cpp).
  void beginSwap(const std::string& dir);
  void endSwap();

  // --- Store permits against version swaps; a leaf lock like flightMu.
  std::mutex storeMu_;
  std::condition_variable storeCv_;
  std::string swappingDir_;                           // "" when no swap runs
  std::unordered_map<std::string, int> storesInFlight_;  // permits held per directory
};

// The version-name rule: 1 to 64 of A-Z a-z 0-9 . _ -, other than "." and "..".
bool safeVer(std::string_view name);
// Whether the version directory holds its completion marker (".complete",
// any entry but a directory).
bool dirComplete(const std::string& dir);
// Replaces the version directory by the staging directory: an existing one is
// moved to "<versionDir>.old" first and put back when the second rename fails.
Error swapDir(const std::string& staging, const std::string& versionDir);

}  // namespace pw

#endif  // PW_CACHE_SHIM_H_
