#ifndef PW_BASE_HANDOFF_H_
#define PW_BASE_HANDOFF_H_

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"

namespace pw {

// An unbuffered hand-over of values between tasks: give() returns only once a
// taker has the value, or once the giver's context has ended (the value is
// then withdrawn, so it reaches nobody). After close(), give() fails and
// take() returns none. Safe for any number of givers and takers.
template <class T>
class Handoff {
 public:
  // Blocks until a taker has `value` (true) or `ctx` has ended (cancelled,
  // or its deadline passed) or the hand-over is closed (false; the value
  // reached nobody).
  bool give(T value, const Context& ctx) {
    bool cancelled = false;
    // Wakes this giver as soon as the context is cancelled; unregistered on
    // return, after the lock below is released. Its deadline is waited for
    // below.
    DoneCallback wake = ctx.onDone([&] {
      {
        MutexLock lock(mu_);
        cancelled = true;
      }
      cv_.notifyAll();
    });
    const std::optional<Clock::time_point> deadline = ctx.deadline();
    MutexLock lock(mu_);
    while (slot_ && !over(cancelled, deadline)) waitAWhile(lock, deadline);
    if (over(cancelled, deadline)) return false;
    slot_ = std::move(value);
    const uint64_t ticket = ++offered_;
    cv_.notifyAll();
    while (taken_ < ticket && !over(cancelled, deadline)) waitAWhile(lock, deadline);
    if (taken_ >= ticket) return true;
    slot_.reset();  // nobody took it: withdraw it
    cv_.notifyAll();
    return false;
  }

  // Blocks until a value is handed over (it is returned) or the hand-over is
  // closed (none).
  std::optional<T> take() {
    MutexLock lock(mu_);
    while (!slot_ && !closed_) cv_.wait(lock);
    if (!slot_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notifyAll();
    return value;
  }

  // No more values: waiting takers and givers return.
  void close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notifyAll();
  }

 private:
  // Whether a giver must stop waiting.
  bool over(bool cancelled, const std::optional<Clock::time_point>& deadline) const REQUIRES(mu_) {
    return cancelled || closed_ || (deadline && Clock::now() >= *deadline);
  }

  // Waits for a change, or at most until the giver's deadline.
  void waitAWhile(MutexLock& lock, const std::optional<Clock::time_point>& deadline) {
    if (deadline) {
      cv_.waitUntil(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::optional<T> slot_ GUARDED_BY(mu_);
  uint64_t offered_ GUARDED_BY(mu_) = 0;  // values put in the slot so far
  uint64_t taken_ GUARDED_BY(mu_) = 0;    // values taken from it so far
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace pw

#endif  // PW_BASE_HANDOFF_H_
