#include <chrono>
#include <optional>

#include "base/format.h"
#include "cache/shim.h"
#include "cache/sync.h"
#include "cache/upstream_docs.h"

namespace pw {
namespace {

using namespace std::chrono_literals;

constexpr auto kVersionCheckTimeout = 5s;
constexpr auto kDownloadTimeout = 120s;

// Opens the ready gate when a check leaves; only the first check of the
// process has an effect.
class OpenReadyOnExit {
 public:
  explicit OpenReadyOnExit(SyncControl& control) : control_(control) {}
  ~OpenReadyOnExit() { control_.openReady(); }
  OpenReadyOnExit(const OpenReadyOnExit&) = delete;
  OpenReadyOnExit& operator=(const OpenReadyOnExit&) = delete;

 private:
  SyncControl& control_;
};

// Removes the cache's leftovers when a check leaves, whatever its outcome:
// within the check's turn no download or switch runs.
class CleanupOnExit {
 public:
  explicit CleanupOnExit(Shim& shim) : shim_(shim) {}
  ~CleanupOnExit() { shim_.cleanupVersions(shim_.active().first); }
  CleanupOnExit(const CleanupOnExit&) = delete;
  CleanupOnExit& operator=(const CleanupOnExit&) = delete;

 private:
  Shim& shim_;
};

std::chrono::nanoseconds since(Clock::time_point start) { return Clock::now() - start; }

}  // namespace

std::optional<SyncControl::Turn> SyncControl::tryTurn() {
  MutexLock lock(turnMu_);
  if (turnTaken_) return std::nullopt;
  turnTaken_ = true;
  syncing_.store(true);
  return Turn(this);
}

SyncControl::Turn SyncControl::waitTurn() {
  MutexLock lock(turnMu_);
  while (turnTaken_) turnFree_.wait(lock);
  turnTaken_ = true;
  syncing_.store(true);
  return Turn(this);
}

SyncControl::Turn::~Turn() {
  if (owner_) owner_->endTurn();
}

void SyncControl::endTurn() {
  {
    MutexLock lock(turnMu_);
    turnTaken_ = false;
    syncing_.store(false);
  }
  turnFree_.notifyAll();
}

std::chrono::nanoseconds SyncControl::cooldownLeft(bool force, Clock::time_point now) const {
  const std::chrono::nanoseconds cooldown = force ? forceCooldown_ : checkCooldown_;
  std::optional<Clock::time_point> end = lastEnd(force);
  if (cooldown <= 0ns || !end) return 0ns;
  return cooldown - (now - *end);
}

void SyncControl::recordEnd(bool force, Clock::time_point at) {
  MutexLock lock(stateMu_);
  (force ? lastForceEnd_ : lastCheckEnd_) = at;
}

std::optional<Clock::time_point> SyncControl::lastEnd(bool force) const {
  MutexLock lock(stateMu_);
  return force ? lastForceEnd_ : lastCheckEnd_;
}

std::pair<SyncResult, Error> Shim::syncNow(const Context& ctx, bool force) {
  std::optional<SyncControl::Turn> turn = sync_.tryTurn();
  if (!turn) return {SyncResult(), errSyncBusy};
  return syncNow(std::move(*turn), ctx, force);
}

// The turn ends when this returns.
std::pair<SyncResult, Error> Shim::syncNow([[maybe_unused]] SyncControl::Turn turn, const Context& ctx, bool force) {
  std::chrono::nanoseconds wait = sync_.cooldownLeft(force, Clock::now());
  if (wait >= 1ns) return {SyncResult(), cooldownError(wait)};

  auto [result, err] = runSync(ctx, ctx, force);
  // A check asked for over HTTP fails in the log too, not only in its
  // answer: the log is what IT reads to learn why a desktop does not update.
  if (err) log_.printf("请求的版本校验失败（继续使用本地缓存）：%v", err);

  // The cooldown counts from the end of this check, whatever its outcome.
  sync_.recordEnd(force, Clock::now());
  return {std::move(result), std::move(err)};
}

Error Shim::sync(const Context& ctx) { return sync(sync_.waitTurn(), ctx); }

Error Shim::sync([[maybe_unused]] SyncControl::Turn turn, const Context& ctx) {
  // The download started at start-up gets its own deadline, not the
  // caller's; it ends early only when the service stops.
  return runSync(ctx, life_, false).second;
}

std::pair<SyncResult, Error> Shim::runSync(const Context& checkCtx, const Context& downloadBase, bool force) {
  // Declared first, so it runs last: after the contexts below are cancelled.
  OpenReadyOnExit openReady(sync_);
  CleanupOnExit cleanup(*this);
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

  // Only a prefetch changes the active version, and it runs within a check's
  // turn, which this check holds: the copy stays current while the marker is tested.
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
