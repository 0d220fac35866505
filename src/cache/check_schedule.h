#ifndef PW_CACHE_CHECK_SCHEDULE_H_
#define PW_CACHE_CHECK_SCHEDULE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "base/context.h"
#include "base/logger.h"
#include "base/mutex.h"

namespace pw {

// The default span between the service's own checks: a desktop that stays
// on for days learns of a release within a few hours.
inline constexpr std::chrono::hours kDefaultCheckEvery{4};

// What a schedule runs on: the steady clock, one wake-up at a time and a
// uniform draw. The service's runs on an I/O context's timer; a test drives
// one of its own.
class ScheduleDriver {
 public:
  virtual ~ScheduleDriver() = default;
  virtual Clock::time_point now() = 0;
  // A number drawn uniformly from [0, 1].
  virtual double draw() = 0;
  // Runs `fire` once, on the driver's own thread, at `at` or later. It
  // replaces a wake-up still pending, whose `fire` then never runs.
  virtual void wakeAt(Clock::time_point at, std::function<void()> fire) = 0;
  // Drops the pending wake-up; once this returns, no `fire` runs.
  virtual void stop() = 0;
};

// A driver on the timers of `executor` (an I/O context's), with a draw of
// the platform's random source; no thread of its own.
std::unique_ptr<ScheduleDriver> newTimerDriver(boost::asio::any_io_executor executor);

// How one of the service's own checks (the start-up one or a periodic one)
// ended, for the schedule.
struct ScheduledEnd {
  bool failed = false;
  // The longest wait the upstream asked for (429 or 503 with Retry-After
  // to one of the check's requests); none when it did not.
  std::optional<std::chrono::seconds> retryAfter{};
};

// When the check after one that ended at `at` as `end` did is due, with
// `spread` drawn from [0, 1]: a
// wait of 0.9 to 1.1 times `every` after the end, so that a fleet started
// together drifts apart; after a failure a tenth more, so that a failing
// check never comes back sooner than `every`. A Retry-After moves it to
// that time at the earliest (at most kLongestRetryAfter after the end),
// with the same spread on top, so that a fleet told one time does not come
// back all at once.
Clock::time_point nextCheckAt(Clock::time_point at, const ScheduledEnd& end, std::chrono::nanoseconds every,
                              double spread);

// The service's own checks in time: after the start-up check ends, and after
// each periodic check ends, the next one is planned (nextCheckAt) and `due`
// runs when it is due. One wake-up is pending at a time, so a machine that
// slept through several periods makes one check when it wakes, not one per
// period. The owner runs the check and reports its end (checkEnded()).
//
// Thread safety: safe for use by many threads; `mu_` is a leaf lock held
// for one look or change (the driver's calls included, which never wait
// on anything of the service's).
class CheckSchedule {
 public:
  // `every` zero or less: no periodic checks.
  CheckSchedule(std::chrono::nanoseconds every, std::function<void()> due, Logger& log)
      : every_(every), due_(std::move(due)), log_(log) {}
  // Runs stop().
  ~CheckSchedule();
  CheckSchedule(const CheckSchedule&) = delete;
  CheckSchedule& operator=(const CheckSchedule&) = delete;

  // What wakes the schedule; given once, before the first checkEnded();
  // later calls change nothing.
  void drive(std::unique_ptr<ScheduleDriver> driver) EXCLUDES(mu_);
  // Plans the check after one that ended now, as `end` says; a Retry-After
  // is logged with the time it moved the check to.
  void checkEnded(const ScheduledEnd& end) EXCLUDES(mu_);
  // When the next periodic check is due; none while none is planned.
  std::optional<Clock::time_point> nextCheck() const EXCLUDES(mu_);
  // Plans nothing more; once this returns, `due` does not run.
  void stop() EXCLUDES(mu_);

 private:
  void logPostponed(Clock::time_point next, Clock::time_point now) const;

  const std::chrono::nanoseconds every_;
  const std::function<void()> due_;
  Logger& log_;

  mutable Mutex mu_;
  std::unique_ptr<ScheduleDriver> driver_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> next_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace pw

#endif  // PW_CACHE_CHECK_SCHEDULE_H_
