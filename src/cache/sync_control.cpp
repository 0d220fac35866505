/*
 * Passes one turn from check to check and measures cooldowns from the recorded end times.
 * Destroying a Turn that still has its owner runs endTurn, which hands the turn to the oldest
 * queued callback or, with none queued, frees it and wakes threads blocked in waitTurn. Queued
 * callbacks therefore go ahead of blocked threads.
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

void SyncControl::whenTurn(std::function<void(Turn)> take) {
  {
    MutexLock lock(turnMu_);
    if (turnTaken_) {
      waiting_.push_back(std::move(take));
      return;
    }
    turnTaken_ = true;
    syncing_.store(true);
  }
  take(Turn(this));
}

void SyncControl::dropWaiting() {
  // Declared before the lock, so the callbacks are destroyed after turnMu_ is released.
  std::deque<std::function<void(Turn)>> dropped;
  MutexLock lock(turnMu_);
  dropped.swap(waiting_);
}

SyncControl::Turn::~Turn() {
  if (owner_) owner_->endTurn();
}

void SyncControl::endTurn() {
  std::function<void(Turn)> next;
  {
    MutexLock lock(turnMu_);
    if (!waiting_.empty()) {
      // Handed over: the turn stays taken, and a check keeps running.
      next = std::move(waiting_.front());
      waiting_.pop_front();
    } else {
      turnTaken_ = false;
      syncing_.store(false);
    }
  }
  if (next) {
    // Runs without turnMu_, since ending the new Turn locks it again.
    next(Turn(this));
    return;
  }
  turnFree_.notifyAll();
}

std::chrono::nanoseconds SyncControl::cooldownLeft(bool force, Clock::time_point now) const {
  const std::chrono::nanoseconds cooldown = force ? forceCooldown_ : checkCooldown_;
  std::optional<Clock::time_point> end = lastEnd(force);
  if (cooldown <= 0ns || !end) return 0ns;
  // With a 10 s cooldown, an end 4 s ago leaves 6 s; one 12 s ago gives -2 s.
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
