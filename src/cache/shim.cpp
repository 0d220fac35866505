#include "cache/shim.h"

#include "cache/shim_parts.h"

#include <optional>

#include "base/async.h"
#include "base/blocking_pool.h"
#include "cache/recovery.h"

namespace pw {
namespace {

ShimTimings normalised(ShimTimings t) {
  if (t.manualTimeout <= std::chrono::nanoseconds(0)) t.manualTimeout = kManualSyncTimeout;
  return t;
}

}  // namespace

Shim::Shim(std::string_view upstreamUrl, std::string root, Logger* logger, ShimTimings t, BlockingPool* pool,
           ReleaseTrust trust)
    : Shim(upstreamUrl, std::move(root), logger, t, newHttpClient(HttpClientOptions{t.clientTimeout, 10}), pool,
           std::move(trust)) {}

Shim::Shim(std::string_view upstreamUrl, std::string root, Logger* logger, ShimTimings t,
           std::unique_ptr<HttpClient> client, BlockingPool* pool, ReleaseTrust trust)
    : parts_(std::make_unique<Parts>(upstreamUrl, std::move(root), logger, t, std::move(client), pool,
                                     std::move(trust))) {
  // A run that was killed may have left a swap half done and files of no
  // further use: both are seen to before anything is served, but for the
  // temporary files in the active directory, which the start-up check
  // removes (startChecks).
  recoverInterruptedSwap(parts_->layout, parts_->log);
  parts_->active.load(parts_->layout);
  removeLeftovers(parts_->layout, active().first, parts_->log);
}

Shim::Parts::Parts(std::string_view upstreamUrl, std::string root, Logger* logger, ShimTimings t,
                   std::unique_ptr<HttpClient> client, BlockingPool* given, ReleaseTrust releaseTrust)
    : log(logger ? *logger : discard),
      timings(normalised(t)),
      layout(std::move(root)),
      upstream(upstreamUrl, std::move(client)),
      trust(std::move(releaseTrust)),
      ownPool(given ? nullptr : std::make_unique<BlockingPool>(kBlockingThreads)),
      pool(given ? *given : *ownPool),
      sync(t.checkCooldown, t.forceCooldown) {}

Shim::~Shim() {
  stop();
  // The pool's work uses the parts: it ends before they go, whoever owns
  // the pool.
  parts_->startup.wait();
  parts_->files.waitForDetachedWork();
  if (parts_->ownPool) parts_->ownPool->join();
}

void Shim::stop() {
  // No check starts any more; those running see their context cancelled.
  parts_->schedule.stop();
  parts_->sync.dropWaiting();
  parts_->life.cancel();
}
const std::string& Shim::upstream() const { return parts_->upstream.base(); }
const std::string& Shim::cacheRoot() const { return parts_->layout.root(); }
const ShimTimings& Shim::timings() const { return parts_->timings; }
std::pair<std::string, std::string> Shim::active() const { return parts_->active.snapshot(); }

FileLookup Shim::serve(std::string p) { return parts_->files.serve(std::move(p)); }

boost::asio::awaitable<std::pair<SyncResult, Error>> Shim::syncNow(bool force, Context ctx) {
  // The one place where a client's check takes its turn: a check already
  // running makes this one busy at once, without a wait for the pool.
  Parts& parts = *parts_;
  std::optional<SyncControl::Turn> turn = parts.sync.tryTurn();
  if (!turn) co_return std::pair<SyncResult, Error>{SyncResult(), errSyncBusy};
  // Made outside the co_await: GCC 12 destroys a temporary of an awaited
  // expression twice.
  auto check = runOn(parts.pool.executor(), [&parts, ctx, force, held = std::move(*turn)]() mutable {
    return parts.checkAsked(std::move(held), ctx, force);
  });
  co_return co_await std::move(check);
}

void Shim::startChecks(std::unique_ptr<ScheduleDriver> driver, std::function<void(Error)> ended) {
  Parts& parts = *parts_;
  parts.schedule.drive(std::move(driver));
  parts.startup.post(parts.pool.executor(), [&parts, ended = std::move(ended), turn = parts.sync.waitTurn(),
                                             start = Clock::now()]() mutable {
    parts.clearInterruptedStores();
    ScopedContext ctx = withDeadline(parts.life, start + kVersionDocLimit);
    Error err;
    ScheduledEnd end = parts.checkOwn(std::move(turn), CheckKind::kStartup, ctx, err);
    ended(err);
    parts.schedule.checkEnded(end);
  });
}

void Shim::Parts::clearInterruptedStores() {
  // Within the check's turn the active directory stays the same; the stores
  // that might write into it wait meanwhile.
  const auto [version, dir] = active.snapshot();
  permits.beginSwap(dir);
  removeInterruptedStores(layout, version, log);
  permits.endSwap();
}

std::optional<Clock::time_point> Shim::nextPeriodicCheck() const { return parts_->schedule.nextCheck(); }

Error Shim::sync(const Context& ctx) {
  Error err;
  parts_->checkOwn(parts_->sync.waitTurn(), CheckKind::kStartup, ctx, err);
  return err;
}

ShimHealth Shim::health() const {
  auto [version, dir] = active();
  return ShimHealth{std::move(version), std::move(dir), parts_->sync.syncing()};
}

ShimStatus Shim::status() const {
  const Parts& parts = *parts_;
  const std::shared_ptr<ServedContent> content = parts.active.content();
  ShimStatus s;
  s.version = content->version;
  s.dir = content->dir;
  // A version is active only once it is complete; a file found missing or
  // changed since is what makes it lack something.
  s.complete = !content->version.empty() && !content->repairDue.load();
  if (const std::optional<Release>& release = content->files->release()) s.sequence = release->manifest.sequence;
  s.syncing = parts.sync.syncing();
  s.checks = parts.checks.view();
  if (std::optional<Clock::time_point> next = parts.schedule.nextCheck()) {
    // For people: the steady clock's plan shown on the wall clock.
    s.nextCheck = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(*next - Clock::now());
  }
  if (std::optional<RolloutDecision> rollout = parts.check.lastRollout()) {
    s.rollout = RolloutView{rollout->version, rollout->taken, rollout->bucket, rollout->percent};
  }
  for (const TrustedKey& key : parts.trust.keys) s.trustedKeyIds.push_back(key.id);
  s.app = parts.trust.app;
  s.channel = parts.trust.channel;
  s.routes = parts.upstream.routesUsed();
  return s;
}

void Shim::Parts::recordCheck(CheckKind kind, std::chrono::system_clock::time_point started, Clock::time_point begun,
                              const SyncResult& result, const Error& err) {
  CheckRecord record = checkRecordOf(kind, started, begun, result, err);
  if (std::string line = outcomeLine(record); !line.empty()) log.write(line);
  checks.record(std::move(record));
}

// The turn ends when this returns.
std::pair<SyncResult, Error> Shim::Parts::checkAsked([[maybe_unused]] SyncControl::Turn turn, const Context& ctx,
                                                     bool force) {
  std::chrono::nanoseconds wait = sync.cooldownLeft(force, Clock::now());
  if (wait >= std::chrono::nanoseconds(1)) return {SyncResult(), cooldownError(wait)};
  const auto started = std::chrono::system_clock::now();
  const Clock::time_point begun = Clock::now();
  auto outcome = check.run(ctx, ctx, force);
  recordCheck(force ? CheckKind::kForced : CheckKind::kRequested, started, begun, outcome.first, outcome.second);
  // A check asked for over HTTP fails in the log too, not only in its
  // answer: the log is what IT reads to learn why a desktop does not update.
  if (outcome.second) log.printf("请求的版本校验失败（继续使用本地缓存）：%v", outcome.second);
  // The cooldown counts from the end of this check, whatever its outcome.
  sync.recordEnd(force, Clock::now());
  return outcome;
}

// The turn ends when this returns.
ScheduledEnd Shim::Parts::checkOwn([[maybe_unused]] SyncControl::Turn turn, CheckKind kind, const Context& ctx,
                                   Error& err) {
  // Only what the upstream says to this check's requests moves the next.
  retryAfter.clear();
  const auto started = std::chrono::system_clock::now();
  const Clock::time_point begun = Clock::now();
  // The download gets its own deadline, not the caller's; it ends early
  // only when the service stops.
  auto [result, checkErr] = check.run(ctx, life, false);
  recordCheck(kind, started, begun, result, checkErr);
  err = checkErr;
  return ScheduledEnd{static_cast<bool>(err), retryAfter.longest()};
}

void Shim::Parts::periodicDue() {
  sync.whenTurn([this](SyncControl::Turn turn) {
    startup.post(pool.executor(), [this, held = std::move(turn)]() mutable { checkPeriodic(std::move(held)); });
  });
}

void Shim::Parts::checkPeriodic(SyncControl::Turn turn) {
  if (life.ctx().done()) return;  // the service stops
  ScopedContext ctx = withTimeout(life, kVersionDocLimit);
  Error err;
  ScheduledEnd end = checkOwn(std::move(turn), CheckKind::kPeriodic, ctx, err);
  // Logged as the start-up check's failure is: the log is where IT learns
  // why a desktop does not update.
  if (err) log.printf("定期版本校验失败（继续使用本地缓存）：%v", err);
  schedule.checkEnded(end);
}

}  // namespace pw
