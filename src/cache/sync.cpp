#include <chrono>

#include "base/format.h"
#include "cache/shim.h"
#include "cache/upstream_docs.h"

namespace pw {
namespace {

using namespace std::chrono_literals;

constexpr auto kVersionCheckTimeout = 5s;
constexpr auto kDownloadTimeout = 120s;

// Lowers `syncing` when a check leaves; declared after the lock on syncMu so
// that it runs first.
class SyncingFlag {
 public:
  explicit SyncingFlag(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~SyncingFlag() { flag_.store(false); }
  SyncingFlag(const SyncingFlag&) = delete;
  SyncingFlag& operator=(const SyncingFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// Opens the ready gate, once for the life of the Shim, when a check leaves.
class OpenReadyOnExit {
 public:
  OpenReadyOnExit(std::once_flag& once, Gate& ready) : once_(once), ready_(ready) {}
  ~OpenReadyOnExit() {
    std::call_once(once_, [this] { ready_.open(); });
  }
  OpenReadyOnExit(const OpenReadyOnExit&) = delete;
  OpenReadyOnExit& operator=(const OpenReadyOnExit&) = delete;

 private:
  std::once_flag& once_;
  Gate& ready_;
};

std::chrono::nanoseconds since(Clock::time_point start) { return Clock::now() - start; }

}  // namespace

std::pair<SyncResult, Error> Shim::syncNow(const Context& ctx, bool force) {
  std::unique_lock lock(syncMu, std::try_to_lock);
  if (!lock.owns_lock()) return {SyncResult(), errSyncBusy};
  SyncingFlag flag(syncing);

  std::chrono::nanoseconds cooldown;
  Clock::time_point lastEnd;
  {
    std::lock_guard state(stateMu);
    cooldown = force ? timings.forceCooldown : timings.checkCooldown;
    lastEnd = force ? lastForceEnd : lastCheckEnd;
  }
  if (cooldown > 0ns && lastEnd != Clock::time_point()) {
    std::chrono::nanoseconds wait = cooldown - since(lastEnd);
    if (wait >= 1ns) return {SyncResult(), cooldownError(wait)};
  }

  auto [result, err] = runSync(ctx, ctx, force);

  // The cooldown counts from the end of this check, whatever its outcome.
  {
    std::lock_guard state(stateMu);
    (force ? lastForceEnd : lastCheckEnd) = Clock::now();
  }
  return {std::move(result), std::move(err)};
}

Error Shim::sync(const Context& ctx) {
  std::lock_guard lock(syncMu);
  SyncingFlag flag(syncing);
  // The download started at start-up gets its own deadline, not the caller's.
  return runSync(ctx, Context::background(), false).second;
}

std::pair<SyncResult, Error> Shim::runSync(const Context& checkCtx, const Context& downloadBase, bool force) {
  // Declared first, so it runs last: after the contexts below are cancelled.
  OpenReadyOnExit openReady(once, ready);
  const Clock::time_point start = Clock::now();

  SyncResult result;
  result.fromVersion = active().first;
  result.force = force;

  FetchResult doc;
  {
    ScopedContext versionCtx = withTimeout(checkCtx, kVersionCheckTimeout);
    doc = fetch(versionCtx, "/version.json");
  }
  if (doc.err) return {result, errorf("%w: 拉取 version.json：%v", errUpstream, doc.err)};
  if (doc.status != 200) return {result, errorf("%w: version.json 状态 %d", errUpstream, doc.status)};
  auto [name, readErr] = readVersionDoc(doc.body);
  if (readErr) return {result, errorf("%w: 解析 version.json：%v", errUpstream, readErr)};
  if (!safeVer(name)) return {result, errorf("%w: 非法版本号 %q", errUpstream, name)};
  result.version = name;

  // Only a prefetch changes the active version, and it runs under syncMu,
  // which this check holds: the copy stays current while the marker is tested.
  auto [activeName, activePath] = active();
  bool current = activeName == name && dirComplete(activePath);
  if (current && !force) {
    result.status = "up_to_date";
    result.files = 0;
    result.duration = since(start);
    return {result, Error()};
  }

  std::pair<int64_t, Error> fetched;
  {
    ScopedContext downloadCtx = withTimeout(downloadBase, kDownloadTimeout);
    fetched = prefetch(downloadCtx, name, force);
    result.duration = since(start);
  }
  if (fetched.second) return {result, fetched.second};

  result.files = fetched.first;
  result.status = force && name == result.fromVersion ? "re_downloaded" : "updated";
  return {result, Error()};
}

}  // namespace pw
