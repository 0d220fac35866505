#include "base/context.h"

#include <map>
#include <thread>

#include "base/mutex.h"

namespace pw {

const Error errCanceled = newError("context canceled");
const Error errDeadlineExceeded = newError("context deadline exceeded");

namespace detail {

class ContextState {
 public:
  explicit ContextState(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

  std::optional<Clock::time_point> deadline() const { return deadline_; }

  Error err() {
    MutexLock lock(mu_);
    return errLocked(Clock::now());
  }

  bool waitUntil(Clock::time_point until) {
    MutexLock lock(mu_);
    // Waking at the deadline itself: the context has ended then.
    if (deadline_ && *deadline_ <= until) until = *deadline_;
    for (;;) {
      Clock::time_point now = Clock::now();
      if (errLocked(now)) return true;
      if (now >= until) return false;
      cv_.waitUntil(lock, until);
    }
  }

  // Cancels the context unless it has ended already; runs the callbacks.
  // `why` is the reason unless the deadline passed first.
  void cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> callbacks;
    {
      MutexLock lock(mu_);
      if (cancelled_) return;
      Error first = errLocked(Clock::now());
      cancelled_ = true;
      reason_ = first ? first : why;
      callbacks.swap(callbacks_);
      firing_ = std::this_thread::get_id();
    }
    cv_.notifyAll();
    for (auto& [id, fn] : callbacks) fn();
    {
      MutexLock lock(mu_);
      firing_ = std::thread::id();
    }
    cv_.notifyAll();
  }

  // Returns 0 when the context has ended already (after running fn).
  uint64_t add(std::function<void()> fn) {
    {
      MutexLock lock(mu_);
      if (!errLocked(Clock::now())) {
        uint64_t id = ++nextId_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void remove(uint64_t id) {
    MutexLock lock(mu_);
    if (callbacks_.erase(id)) return;
    // The callback may be running on another thread right now: wait for it.
    while (firing_ != std::thread::id() && firing_ != std::this_thread::get_id()) cv_.wait(lock);
  }

  // Keeps the link to the parent alive as long as this state lives.
  DoneCallback parentLink;

 private:
  Error errLocked(Clock::time_point now) REQUIRES(mu_) {
    if (cancelled_) return reason_;
    if (deadline_ && now >= *deadline_) return errDeadlineExceeded;
    return Error();
  }

  const std::optional<Clock::time_point> deadline_;
  Mutex mu_;
  CondVar cv_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  Error reason_ GUARDED_BY(mu_);
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  std::thread::id firing_ GUARDED_BY(mu_);
};

}  // namespace detail

DoneCallback::DoneCallback(DoneCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

DoneCallback& DoneCallback::operator=(DoneCallback&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void DoneCallback::reset() {
  if (state_ && id_ != 0) state_->remove(id_);
  state_.reset();
  id_ = 0;
}

Error Context::err() const { return state_ ? state_->err() : Error(); }

std::optional<Clock::time_point> Context::deadline() const {
  return state_ ? state_->deadline() : std::nullopt;
}

bool Context::waitUntil(Clock::time_point until) const {
  if (!state_) {
    // sleep_until on a steady clock sleeps once and may wake a little early
    // on some runtimes: sleep again until the time has come.
    while (Clock::now() < until) std::this_thread::sleep_until(until);
    return false;
  }
  return state_->waitUntil(until);
}

void Context::wait() const {
  while (!waitUntil(Clock::now() + std::chrono::hours(24))) {
  }
}

DoneCallback Context::onDone(std::function<void()> fn) const {
  if (!state_) return DoneCallback();
  uint64_t id = state_->add(std::move(fn));
  return id ? DoneCallback(state_, id) : DoneCallback();
}

void ScopedContext::cancel() const {
  if (ctx_.state_) ctx_.state_->cancel(errCanceled);
}

ScopedContext withDeadline(const Context& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> own = deadline;
  if (auto inherited = parent.deadline(); inherited && *inherited < deadline) own = inherited;
  auto state = std::make_shared<detail::ContextState>(own);
  std::weak_ptr<detail::ContextState> weak = state;
  state->parentLink = parent.onDone([weak, parent] {
    if (auto s = weak.lock()) s->cancel(parent.err());
  });
  return ScopedContext(Context(state));
}

ScopedContext withCancel(const Context& parent) {
  auto state = std::make_shared<detail::ContextState>(parent.deadline());
  std::weak_ptr<detail::ContextState> weak = state;
  state->parentLink = parent.onDone([weak, parent] {
    if (auto s = weak.lock()) s->cancel(parent.err());
  });
  return ScopedContext(Context(state));
}

}  // namespace pw
