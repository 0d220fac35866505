#include "cache/check_schedule.h"

#include <algorithm>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "cache/retry_after.h"
#include "platform/system.h"

namespace pw {
namespace {

// `t` + `d`, or the clock's end when that lies beyond it: a span of years
// plans a check that never comes rather than one in the past.
Clock::time_point later(Clock::time_point t, std::chrono::nanoseconds d) {
  if (d.count() <= 0) return t;
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + std::chrono::duration_cast<Clock::duration>(d);
}

// The timer and what the pending wake-up is. Shared with the timer's
// handlers, so that a handler still queued when the driver goes finds it.
struct TimerState {
  explicit TimerState(const boost::asio::any_io_executor& executor)
      : strand(boost::asio::make_strand(executor)), timer(strand) {}

  // Runs `fire` if wake-up `id` is still the pending one; stop() waits for it.
  void fireIf(uint64_t id, const std::function<void()>& fire) EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (stopped || id != pending) return;
      firing = true;
    }
    fire();
    {
      MutexLock lock(mu);
      firing = false;
    }
    fired.notifyAll();
  }

  // Only on the strand: the timer is not safe for use by two threads.
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;

  Mutex mu;
  CondVar fired;
  uint64_t pending GUARDED_BY(mu) = 0;  // the id of the wake-up that counts
  bool stopped GUARDED_BY(mu) = false;
  bool firing GUARDED_BY(mu) = false;
};

class TimerDriver : public ScheduleDriver {
 public:
  explicit TimerDriver(const boost::asio::any_io_executor& executor)
      : state_(std::make_shared<TimerState>(executor)), random_(std::random_device()()) {}
  ~TimerDriver() override { stop(); }

  Clock::time_point now() override { return Clock::now(); }

  double draw() override {
    MutexLock lock(randomMu_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(random_);
  }

  void wakeAt(Clock::time_point at, std::function<void()> fire) override {
    uint64_t id = 0;
    {
      MutexLock lock(state_->mu);
      if (state_->stopped) return;
      id = ++state_->pending;
    }
    boost::asio::post(state_->strand, [state = state_, at, id, fire = std::move(fire)]() mutable {
      // Setting the time cancels the wait of an earlier wake-up.
      state->timer.expires_at(at);
      state->timer.async_wait([state, id, fire = std::move(fire)](const boost::system::error_code& ec) {
        if (!ec) state->fireIf(id, fire);
      });
    });
  }

  void stop() override {
    {
      MutexLock lock(state_->mu);
      state_->stopped = true;
      while (state_->firing) state_->fired.wait(lock);
    }
    // The pending wait ends now, so that the I/O context has nothing left.
    boost::asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
  }

 private:
  const std::shared_ptr<TimerState> state_;
  Mutex randomMu_;
  std::mt19937_64 random_ GUARDED_BY(randomMu_);
};

}  // namespace

std::unique_ptr<ScheduleDriver> newTimerDriver(boost::asio::any_io_executor executor) {
  return std::make_unique<TimerDriver>(executor);
}

Clock::time_point nextCheckAt(Clock::time_point at, const ScheduledEnd& end, std::chrono::nanoseconds every,
                              double spread) {
  using std::chrono::nanoseconds;
  const nanoseconds tenth = every / 10;
  const nanoseconds jitter = std::chrono::duration_cast<nanoseconds>(
      std::chrono::duration<double, std::nano>(static_cast<double>(tenth.count()) * 2.0 * std::clamp(spread, 0.0, 1.0)));
  Clock::time_point next = later(later(at, every - tenth), jitter);
  if (end.failed) next = later(next, tenth);
  if (end.retryAfter) {
    const std::chrono::nanoseconds asked = std::clamp<std::chrono::nanoseconds>(*end.retryAfter, {}, kLongestRetryAfter);
    next = std::max(next, later(later(at, asked), jitter));
  }
  return next;
}

CheckSchedule::~CheckSchedule() { stop(); }

void CheckSchedule::drive(std::unique_ptr<ScheduleDriver> driver) {
  MutexLock lock(mu_);
  if (stopped_ || driver_) return;
  driver_ = std::move(driver);
}

void CheckSchedule::checkEnded(const ScheduledEnd& end) {
  MutexLock lock(mu_);
  if (stopped_ || !driver_ || every_ <= std::chrono::nanoseconds(0)) return;
  const Clock::time_point now = driver_->now();
  const Clock::time_point next = nextCheckAt(now, end, every_, driver_->draw());
  next_ = next;
  if (end.retryAfter) logPostponed(next, now);
  driver_->wakeAt(next, [this] {
    {
      MutexLock fired(mu_);
      next_.reset();
    }
    due_();
  });
}

std::optional<Clock::time_point> CheckSchedule::nextCheck() const {
  MutexLock lock(mu_);
  return next_;
}

void CheckSchedule::stop() {
  ScheduleDriver* driver = nullptr;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    next_.reset();
    driver = driver_.get();  // kept until the schedule goes: given once, never replaced
  }
  // Outside the lock: a wake-up that is running takes it.
  if (driver) driver->stop();
}

void CheckSchedule::logPostponed(Clock::time_point next, Clock::time_point now) const {
  const auto wait = std::chrono::ceil<std::chrono::seconds>(next - now);
  const auto wallClock = std::chrono::system_clock::now() + wait;
  log_.printf("上游要求稍后再试（Retry-After）：下次定期版本校验推迟到 %s（%d 秒后）",
              sys::localClockText(std::chrono::system_clock::to_time_t(wallClock)), wait.count());
}

}  // namespace pw
