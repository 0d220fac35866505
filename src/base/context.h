#ifndef PW_BASE_CONTEXT_H_
#define PW_BASE_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace pw {

namespace detail {
class ContextState;
}
class ScopedContext;

// "context canceled": the context was cancelled.
extern const Error errCanceled;
// "context deadline exceeded": the context's deadline passed.
extern const Error errDeadlineExceeded;

using Clock = std::chrono::steady_clock;

// Registration of a callback on a context's end; unregisters when destroyed.
// Destruction waits for the callback if another thread is running it, so the
// callback may safely use what its owner holds.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(std::shared_ptr<detail::ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  DoneCallback(DoneCallback&& other) noexcept;
  DoneCallback& operator=(DoneCallback&& other) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback() { reset(); }
  void reset();

 private:
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// A cancellation context: it ends when it is cancelled, when its parent is
// cancelled, or when its deadline passes, and stays ended with the first
// reason. Copies share one state; safe for use by many threads at once. The
// default context is the background: it never ends and has no deadline.
//
// A deadline is not a timer: nothing runs when it passes. Whoever asks
// (err()) or waits (waitUntil(), wait()) sees it by the clock, and onDone
// callbacks run on cancellation only (the context's own or a parent's). Code
// woken by such a callback honours deadline() itself.
class Context {
 public:
  Context() = default;
  static Context background() { return Context(); }

  // Why the context ended: errCanceled or errDeadlineExceeded (the deadline
  // has passed by the clock); none while live.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the context is cancelled, its deadline passes or `until`
  // passes; true when it has ended.
  bool waitUntil(Clock::time_point until) const;
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    return waitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  // Blocks until the context ends (forever for the background).
  void wait() const;

  // Runs `fn` once when the context is cancelled (its own cancel() or a
  // parent's), on the cancelling thread; at once, on this thread, if it has
  // ended already (by cancellation or by its deadline). A deadline passing
  // later does not run it. The background never runs it.
  [[nodiscard]] DoneCallback onDone(std::function<void()> fn) const;

 private:
  friend class ScopedContext;
  friend ScopedContext withCancel(const Context& parent);
  friend ScopedContext withDeadline(const Context& parent, Clock::time_point deadline);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// A child context that the owner cancels, at the latest when this object is
// destroyed (the "defer cancel()" of every way out).
class ScopedContext {
 public:
  ScopedContext(ScopedContext&&) = default;
  // Replacing the held context cancels it, as destruction would.
  ScopedContext& operator=(ScopedContext&& other) noexcept {
    if (this != &other) {
      cancel();
      ctx_ = std::move(other.ctx_);
    }
    return *this;
  }
  ~ScopedContext() { cancel(); }

  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }
  void cancel() const;

 private:
  friend ScopedContext withCancel(const Context& parent);
  friend ScopedContext withDeadline(const Context& parent, Clock::time_point deadline);
  explicit ScopedContext(Context ctx) : ctx_(std::move(ctx)) {}
  Context ctx_;
};

ScopedContext withCancel(const Context& parent);
ScopedContext withDeadline(const Context& parent, Clock::time_point deadline);
template <class Rep, class Period>
ScopedContext withTimeout(const Context& parent, std::chrono::duration<Rep, Period> d) {
  return withDeadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

}  // namespace pw

#endif  // PW_BASE_CONTEXT_H_
