#ifndef PW_CACHE_SYNC_CONTROL_H_
#define PW_CACHE_SYNC_CONTROL_H_

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async_gate.h"
#include "base/context.h"
#include "base/mutex.h"

namespace pw {

// The bookkeeping of version checks: one check at a time (its turn), whether
// one runs, when the last plain and forced checks ended (for their
// cooldowns), and the ready gate that opens once, when the first check ends.
//
// Thread safety: the turn is the service's outermost lock. It is a token, not
// a held mutex, so that a check may take it on one thread (an I/O thread,
// which must not wait) and run on another; `turnMu_` guards it for one look
// or change only. `stateMu_` guards the end instants and is a leaf, held for
// one read or write. `syncing_` mirrors the turn for lock-free readers; the
// gate has its own lock.
class SyncControl {
 public:
  SyncControl(std::chrono::nanoseconds checkCooldown, std::chrono::nanoseconds forceCooldown)
      : checkCooldown_(checkCooldown), forceCooldown_(forceCooldown) {}
  SyncControl(const SyncControl&) = delete;
  SyncControl& operator=(const SyncControl&) = delete;

  // The right to run the one check: `syncing()` is true while a Turn lives.
  // It may be moved to and ended on any thread.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();

   private:
    friend class SyncControl;
    explicit Turn(SyncControl* owner) : owner_(owner) {}
    SyncControl* owner_;
  };

  // The turn at once, or nothing while another check runs. Never waits.
  std::optional<Turn> tryTurn() EXCLUDES(turnMu_);
  // The turn once every check before has ended.
  Turn waitTurn() EXCLUDES(turnMu_);
  // Hands the turn to `take` once every check before has ended, without a
  // thread that waits for it: at once, on this thread, when no check runs;
  // else on the thread of the check that ends, before any other may take
  // it. `take` must not wait for anything.
  void whenTurn(std::function<void(Turn)> take) EXCLUDES(turnMu_);
  // Drops every hand-over still waiting (the service stops).
  void dropWaiting() EXCLUDES(turnMu_);
  bool syncing() const { return syncing_.load(); }

  // How long a check of this kind must still wait for its cooldown at
  // `now`; zero or less when it may run. Never positive before the first
  // check of the kind has ended.
  std::chrono::nanoseconds cooldownLeft(bool force, Clock::time_point now) const EXCLUDES(stateMu_);
  // Records the end of a check of this kind, whatever its outcome.
  void recordEnd(bool force, Clock::time_point at) EXCLUDES(stateMu_);
  // When the last check of this kind ended; nothing when none has.
  std::optional<Clock::time_point> lastEnd(bool force) const EXCLUDES(stateMu_);

  // Opens the ready gate; only the first call has an effect.
  void openReady() { ready_.open(); }
  bool isReady() const { return ready_.isOpen(); }
  // Resumes once the gate is open (true) or `limit` has passed (false); no
  // thread waits meanwhile.
  boost::asio::awaitable<bool> readyWithin(std::chrono::steady_clock::duration limit) {
    return ready_.openedWithin(limit);
  }

 private:
  void endTurn() EXCLUDES(turnMu_);

  const std::chrono::nanoseconds checkCooldown_;
  const std::chrono::nanoseconds forceCooldown_;

  Mutex turnMu_;
  CondVar turnFree_;
  bool turnTaken_ GUARDED_BY(turnMu_) = false;
  std::deque<std::function<void(Turn)>> waiting_ GUARDED_BY(turnMu_);
  std::atomic<bool> syncing_{false};

  mutable Mutex stateMu_;
  std::optional<Clock::time_point> lastCheckEnd_ GUARDED_BY(stateMu_);
  std::optional<Clock::time_point> lastForceEnd_ GUARDED_BY(stateMu_);

  AsyncGate ready_;
};

}  // namespace pw

#endif  // PW_CACHE_SYNC_CONTROL_H_
