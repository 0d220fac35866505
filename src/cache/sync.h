#ifndef PW_CACHE_SYNC_H_
#define PW_CACHE_SYNC_H_

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/gate.h"

namespace pw {

// The bookkeeping of version checks: one check at a time (its turn), whether
// one runs, when the last plain and forced checks ended (for their
// cooldowns), and the ready gate that opens once, when the first check ends.
//
// Thread safety: `turnMu_` is held for the whole of a check (the service's
// outermost lock); `stateMu_` guards the end instants and is a leaf, held
// for one read or write. `syncing_` is atomic; the gate needs no lock.
class SyncControl {
 public:
  SyncControl(std::chrono::nanoseconds checkCooldown, std::chrono::nanoseconds forceCooldown)
      : checkCooldown_(checkCooldown), forceCooldown_(forceCooldown) {}
  SyncControl(const SyncControl&) = delete;
  SyncControl& operator=(const SyncControl&) = delete;

  // The right to run the one check: `syncing()` is true while a Turn lives.
  class Turn {
   public:
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (lock_.owns_lock()) flag_->store(false);
    }

   private:
    friend class SyncControl;
    Turn(std::unique_lock<std::mutex> lock, std::atomic<bool>& flag) : lock_(std::move(lock)), flag_(&flag) {
      flag_->store(true);
    }
    std::unique_lock<std::mutex> lock_;
    std::atomic<bool>* flag_;
  };

  // The turn at once, or nothing while another check runs.
  std::optional<Turn> tryTurn();
  // The turn once every check before has ended.
  Turn waitTurn();
  bool syncing() const { return syncing_.load(); }

  // How long a check of this kind must still wait for its cooldown at
  // `now`; zero or less when it may run. Never positive before the first
  // check of the kind has ended.
  std::chrono::nanoseconds cooldownLeft(bool force, Clock::time_point now) const;
  // Records the end of a check of this kind, whatever its outcome.
  void recordEnd(bool force, Clock::time_point at);
  // When the last check of this kind ended; nothing when none has.
  std::optional<Clock::time_point> lastEnd(bool force) const;

  // Opens the ready gate; only the first call has an effect.
  void openReady() { ready_.open(); }
  bool isReady() const { return ready_.isOpen(); }
  // Waits at most `d` for the gate; true when it is open.
  template <class Rep, class Period>
  bool waitReady(std::chrono::duration<Rep, Period> d) const {
    return ready_.waitFor(d);
  }

 private:
  const std::chrono::nanoseconds checkCooldown_;
  const std::chrono::nanoseconds forceCooldown_;

  std::mutex turnMu_;
  std::atomic<bool> syncing_{false};

  mutable std::mutex stateMu_;
  std::optional<Clock::time_point> lastCheckEnd_;  // guarded by stateMu_
  std::optional<Clock::time_point> lastForceEnd_;  // guarded by stateMu_

  Gate ready_;
};

}  // namespace pw

#endif  // PW_CACHE_SYNC_H_
