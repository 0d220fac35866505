#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace pw {

const Error errCanceled = newError("context canceled");
const Error errDeadlineExceeded = newError("context deadline exceeded");

namespace detail {

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  explicit ContextState(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

  std::optional<Clock::time_point> deadline() const { return deadline_; }

  Error err() {
    std::unique_lock lock(mu_);
    if (err_ || !deadline_ || Clock::now() < *deadline_) return err_;
    lock.unlock();
    end(errDeadlineExceeded);
    return err();
  }

  bool waitUntil(Clock::time_point until) {
    std::unique_lock lock(mu_);
    // At the deadline itself the context has ended: do not race the timer.
    if (deadline_ && *deadline_ <= until) {
      cv_.wait_until(lock, *deadline_, [&] { return static_cast<bool>(err_); });
      if (!err_) {
        lock.unlock();
        end(errDeadlineExceeded);
        return true;
      }
      return true;
    }
    return cv_.wait_until(lock, until, [&] { return static_cast<bool>(err_); });
  }

  // Ends the context with `why` unless it has ended; runs the callbacks.
  void end(const Error& why) {
    std::map<uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = why;
      callbacks.swap(callbacks_);
      firing_ = std::this_thread::get_id();
    }
    cv_.notify_all();
    for (auto& [id, fn] : callbacks) fn();
    {
      std::lock_guard lock(mu_);
      firing_ = std::thread::id();
    }
    cv_.notify_all();
  }

  // Returns 0 when the context has ended already (after running fn).
  uint64_t add(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!err_) {
        uint64_t id = ++nextId_;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void remove(uint64_t id) {
    std::unique_lock lock(mu_);
    if (callbacks_.erase(id)) return;
    // The callback may be running on another thread right now: wait for it.
    cv_.wait(lock, [&] { return firing_ == std::thread::id() || firing_ == std::this_thread::get_id(); });
  }

  // Keeps the link to the parent alive as long as this state lives.
  DoneCallback parentLink;

 private:
  const std::optional<Clock::time_point> deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  Error err_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t nextId_ = 0;
  std::thread::id firing_;
};

namespace {

// One thread that ends contexts when their deadlines pass, so that callbacks
// registered with onDone() run on time. It lives as long as the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed
    return *timer;
  }

  void schedule(Clock::time_point when, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, std::move(state)});
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<ContextState> state;
    bool operator<(const Entry& other) const { return when > other.when; }
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Clock::time_point when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<ContextState> weak = queue_.top().state;
      queue_.pop();
      lock.unlock();
      if (auto state = weak.lock()) state->end(errDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry> queue_;
  bool started_ = false;
};

}  // namespace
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
  if (ctx_.state_) ctx_.state_->end(errCanceled);
}

ScopedContext withDeadline(const Context& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> own = deadline;
  if (auto inherited = parent.deadline(); inherited && *inherited < deadline) own = inherited;
  auto state = std::make_shared<detail::ContextState>(own);
  std::weak_ptr<detail::ContextState> weak = state;
  state->parentLink = parent.onDone([weak, parent] {
    if (auto s = weak.lock()) s->end(parent.err());
  });
  if (own) detail::DeadlineTimer::instance().schedule(*own, weak);
  return ScopedContext(Context(state));
}

ScopedContext withCancel(const Context& parent) {
  auto state = std::make_shared<detail::ContextState>(parent.deadline());
  std::weak_ptr<detail::ContextState> weak = state;
  state->parentLink = parent.onDone([weak, parent] {
    if (auto s = weak.lock()) s->end(parent.err());
  });
  if (auto d = parent.deadline()) detail::DeadlineTimer::instance().schedule(*d, weak);
  return ScopedContext(Context(state));
}

}  // namespace pw
