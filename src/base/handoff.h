#ifndef PW_BASE_HANDOFF_H_
#define PW_BASE_HANDOFF_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace pw {

// An unbuffered hand-over of values between tasks: give() returns only once a
// taker has the value, or once the giver's context has ended (the value is
// then withdrawn, so it reaches nobody). After close(), give() fails and
// take() returns none. Safe for any number of givers and takers.
template <class T>
class Handoff {
 public:
  // Blocks until a taker has `value` (true) or `ctx` has ended or the hand-over
  // is closed (false; the value reached nobody).
  bool give(T value, const Context& ctx) {
    bool ended = false;
    // Wakes this giver as soon as the context ends; unregistered on return,
    // after the lock below is released.
    DoneCallback wake = ctx.onDone([&] {
      {
        std::lock_guard lock(mu_);
        ended = true;
      }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || ended || closed_; });
    if (ended || closed_) return false;
    slot_ = std::move(value);
    const uint64_t ticket = ++offered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || ended || closed_; });
    if (taken_ >= ticket) return true;
    slot_.reset();  // nobody took it: withdraw it
    cv_.notify_all();
    return false;
  }

  // Blocks until a value is handed over (it is returned) or the hand-over is
  // closed (none).
  std::optional<T> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_ || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  // No more values: waiting takers and givers return.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t offered_ = 0;  // values put in the slot so far
  uint64_t taken_ = 0;    // values taken from it so far
  bool closed_ = false;
};

}  // namespace pw

#endif  // PW_BASE_HANDOFF_H_
