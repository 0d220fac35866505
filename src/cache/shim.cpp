#include "cache/shim.h"

#include <optional>

#include <boost/asio/post.hpp>

#include "base/async.h"
#include "cache/recovery.h"

namespace pw {
namespace {

// Threads of a Shim's own pool: file work and a running check.
constexpr int kBlockingThreads = 2;

ShimTimings normalised(ShimTimings t) {
  if (t.manualTimeout <= std::chrono::nanoseconds(0)) t.manualTimeout = kManualSyncTimeout;
  return t;
}

}  // namespace

Shim::Shim(std::string_view upstreamUrl, std::string root, Logger* logger, ShimTimings t, BlockingPool* pool)
    : Shim(upstreamUrl, std::move(root), logger, t, newHttpClient(HttpClientOptions{t.clientTimeout, 10}), pool) {}

Shim::Shim(std::string_view upstreamUrl, std::string root, Logger* logger, ShimTimings t,
           std::unique_ptr<HttpClient> client, BlockingPool* pool)
    : log_(logger ? *logger : discard_),
      timings_(normalised(t)),
      layout_(std::move(root)),
      upstream_(upstreamUrl, std::move(client)),
      ownPool_(pool ? nullptr : std::make_unique<BlockingPool>(kBlockingThreads)),
      pool_(pool ? *pool : *ownPool_),
      sync_(t.checkCooldown, t.forceCooldown) {
  // A run that was killed may have left a swap half done and files of no
  // further use: both are seen to before anything is served.
  recoverInterruptedSwap(layout_, log_);
  active_.load(layout_);
  removeLeftovers(layout_, active().first, LeftoverScope::atStart, log_);
}

Shim::~Shim() {
  stop();
  // The pool's work uses the parts: it ends before they go.
  if (ownPool_) ownPool_->join();
}

boost::asio::awaitable<std::pair<SyncResult, Error>> Shim::syncNow(bool force, Context ctx) {
  // The one place where a client's check takes its turn: a check already
  // running makes this one busy at once, without a wait for the pool.
  std::optional<SyncControl::Turn> turn = sync_.tryTurn();
  if (!turn) co_return std::pair<SyncResult, Error>{SyncResult(), errSyncBusy};
  // Made outside the co_await: GCC 12 destroys a temporary of an awaited
  // expression twice.
  auto check = runOn(pool_.executor(), [this, ctx, force, held = std::move(*turn)]() mutable {
    return checkAsked(std::move(held), ctx, force);
  });
  co_return co_await std::move(check);
}

void Shim::startStartupCheck(std::function<void(Error)> ended) {
  boost::asio::post(pool_.executor(), [this, ended = std::move(ended), turn = sync_.waitTurn(),
                                       start = Clock::now()]() mutable {
    ScopedContext ctx = withDeadline(life_, start + kVersionDocLimit);
    ended(checkAtStart(std::move(turn), ctx));
  });
}

Error Shim::sync(const Context& ctx) { return checkAtStart(sync_.waitTurn(), ctx); }

ShimHealth Shim::health() const {
  auto [version, dir] = active();
  return ShimHealth{std::move(version), std::move(dir), sync_.syncing()};
}

// The turn ends when this returns.
std::pair<SyncResult, Error> Shim::checkAsked([[maybe_unused]] SyncControl::Turn turn, const Context& ctx,
                                              bool force) {
  std::chrono::nanoseconds wait = sync_.cooldownLeft(force, Clock::now());
  if (wait >= std::chrono::nanoseconds(1)) return {SyncResult(), cooldownError(wait)};
  auto outcome = check_.run(ctx, ctx, force);
  // The cooldown counts from the end of this check, whatever its outcome.
  sync_.recordEnd(force, Clock::now());
  return outcome;
}

// The turn ends when this returns.
Error Shim::checkAtStart([[maybe_unused]] SyncControl::Turn turn, const Context& ctx) {
  // The download started at start-up gets its own deadline, not the
  // caller's; it ends early only when the service stops.
  return check_.run(ctx, life_, false).second;
}

}  // namespace pw
