/*
 * Hands out the single check turn as a flag under a short lock, so a turn may be taken on one
 * thread and ended on another, and keeps the end times that cooldowns are reckoned from.
 */
#include "cache/sync_control.h"

namespace pw {

using namespace std::chrono_literals;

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
    // Cleared under the lock, so that it cannot overwrite the true set by the next turn.
    syncing_.store(false);
  }
  turnFree_.notifyAll();
}

std::chrono::nanoseconds SyncControl::cooldownLeft(bool force, Clock::time_point now) const {
  const std::chrono::nanoseconds cooldown = force ? forceCooldown_ : checkCooldown_;
  std::optional<Clock::time_point> end = lastEnd(force);
  if (cooldown <= 0ns || !end) return 0ns;
  // With a 3 s cooldown, an end 1 s ago leaves 2 s; one 5 s ago gives -2 s, which means free to
  // run.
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

}  // namespace pw
