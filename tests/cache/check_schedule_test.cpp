#include "cache/check_schedule.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "cache/retry_after.h"
#include "cache/sync_fixture.h"

namespace pw {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

// A driver that a test moves: its clock stands still until the test fires
// the pending wake-up, and its draws are the test's.
class ManualDriver : public ScheduleDriver {
 public:
  explicit ManualDriver(std::deque<double> draws = {}) : draws_(std::move(draws)) {}

  Clock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  double draw() override {
    std::lock_guard lock(mu_);
    if (draws_.empty()) return 0.5;
    double d = draws_.front();
    draws_.pop_front();
    return d;
  }
  void wakeAt(Clock::time_point at, std::function<void()> fire) override {
    {
      std::lock_guard lock(mu_);
      pending_ = Wake{at, std::move(fire)};
    }
    changed_.notify_all();
  }
  void stop() override {
    std::lock_guard lock(mu_);
    pending_.reset();
  }

  // The time of the wake-up pending once one is (none within 20 s).
  std::optional<Clock::time_point> waitForWake() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 20s, [&] { return pending_.has_value(); });
    return pending_ ? std::optional(pending_->at) : std::nullopt;
  }
  bool pending() {
    std::lock_guard lock(mu_);
    return pending_.has_value();
  }
  // Moves the clock to `to` and runs the pending wake-up if it is due.
  void advanceTo(Clock::time_point to) {
    std::function<void()> fire;
    {
      std::lock_guard lock(mu_);
      now_ = to;
      if (!pending_ || pending_->at > to) return;
      fire = std::move(pending_->fire);
      pending_.reset();
    }
    fire();
  }

 private:
  struct Wake {
    Clock::time_point at;
    std::function<void()> fire;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  Clock::time_point now_ = Clock::now();
  std::deque<double> draws_;
  std::optional<Wake> pending_;
};

TEST(NextCheckAt, SpreadsFailuresAndRetryAfter) {
  const Clock::time_point end = Clock::now();
  const struct {
    const char* name;
    std::chrono::nanoseconds every;
    bool failed;
    std::optional<std::chrono::seconds> retryAfter;
    double spread;
    std::chrono::nanoseconds want;  // after the end
  } cases[] = {
      {"shortest wait", 4h, false, {}, 0.0, 216min},
      {"longest wait", 4h, false, {}, 1.0, 264min},
      {"middle", 100s, false, {}, 0.5, 100s},
      {"a failure never sooner than every", 4h, true, {}, 0.0, 4h},
      {"a failure at the longest", 4h, true, {}, 1.0, 288min},
      {"retry-after beyond the wait, spread on top", 2s, false, 10s, 1.0, 10400ms},
      {"retry-after at its earliest", 2s, false, 10s, 0.0, 10s},
      {"retry-after shorter than the wait changes nothing", 4h, false, 60s, 0.5, 4h},
      {"retry-after capped at a day", 1h, false, 48h, 0.0, 24h},
      {"retry-after capped, spread on top", 1h, true, 48h, 1.0, 24h + 12min},
      {"retry-after of nothing", 10s, false, 0s, 0.0, 9s},
      {"spread outside [0, 1] is held to it", 10s, false, {}, 7.0, 11s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextCheckAt(end, ScheduledEnd{c.failed, c.retryAfter}, c.every, c.spread) - end, c.want) << c.name;
  }
  // A span too long for the clock plans a check that never comes.
  EXPECT_EQ(nextCheckAt(end, ScheduledEnd{}, std::chrono::nanoseconds::max(), 1.0), Clock::time_point::max());
}

TEST(RetryAfterDelay, ReadsSecondsAndDates) {
  const auto now = std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + 8h;  // Sat, 01 Mar 2025 08:00:00
  const struct {
    const char* value;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {"10", 10s},
      {"0", 0s},
      {"86400", 24h},
      {"86401", 24h},
      {"99999999999999999999999", 24h},
      {"Sat, 01 Mar 2025 08:02:00 GMT", 120s},
      {"Saturday, 01-Mar-25 08:00:30 GMT", 30s},
      {"Sat Mar  1 08:00:05 2025", 5s},
      {"Fri, 28 Feb 2025 08:00:00 GMT", 0s},   // past
      {"Mon, 10 Mar 2025 08:00:00 GMT", 24h},  // far ahead
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {" 10", std::nullopt},
      {"Sat, 31 Feb 2025 08:00:00 GMT", std::nullopt},
      {"Sat, 01 Mar 2025 25:00:00 GMT", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfterDelay(c.value, now), c.want) << c.value;
}

class ScheduleTest : public ::testing::Test {
 protected:
  test::RecordingLogger log;
  int due = 0;
};

TEST_F(ScheduleTest, OffPlansNothingAndAnOverdueCheckRunsOnce) {
  {
    auto driver = std::make_unique<ManualDriver>();
    ManualDriver& d = *driver;
    CheckSchedule off(0s, [&] { ++due; }, log);
    off.drive(std::move(driver));
    off.checkEnded(ScheduledEnd{});
    EXPECT_FALSE(d.pending());
    EXPECT_FALSE(off.nextCheck());
  }

  auto driver = std::make_unique<ManualDriver>(std::deque<double>{0.0, 1.0});
  ManualDriver& d = *driver;
  CheckSchedule schedule(1h, [&] { ++due; }, log);
  schedule.drive(std::move(driver));
  const Clock::time_point start = d.now();
  schedule.checkEnded(ScheduledEnd{});
  ASSERT_EQ(schedule.nextCheck(), start + 54min);
  d.advanceTo(start + 53min);
  EXPECT_EQ(due, 0);
  // The machine slept for a day: one check when it wakes, the next one a
  // period after that check's end, not one per period missed.
  d.advanceTo(start + 24h);
  EXPECT_EQ(due, 1);
  EXPECT_FALSE(schedule.nextCheck()) << "none planned while the check runs";
  d.advanceTo(start + 48h);
  EXPECT_EQ(due, 1);
  schedule.checkEnded(ScheduledEnd{});
  EXPECT_EQ(schedule.nextCheck(), start + 48h + 66min);
  EXPECT_TRUE(log.lines().empty());

  schedule.stop();
  EXPECT_FALSE(d.pending());
  schedule.checkEnded(ScheduledEnd{});
  EXPECT_FALSE(d.pending()) << "nothing is planned once stopped";
}

TEST_F(ScheduleTest, RetryAfterIsLoggedWithTheTime) {
  auto driver = std::make_unique<ManualDriver>(std::deque<double>{0.0});
  ManualDriver& d = *driver;
  CheckSchedule schedule(2s, [&] { ++due; }, log);
  schedule.drive(std::move(driver));
  const Clock::time_point end = d.now();
  schedule.checkEnded(ScheduledEnd{true, 10s});
  EXPECT_EQ(schedule.nextCheck(), end + 10s);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("上游要求稍后再试（Retry-After）：下次定期版本校验推迟到 ")) << log.lines()[0];
  EXPECT_TRUE(log.lines()[0].ends_with("（10 秒后）")) << log.lines()[0];
}

TEST(ConcurrencyTimerDriver, WakesOnTheContextsTimerAndStopsCleanly) {
  boost::asio::io_context io;
  auto driver = newTimerDriver(io.get_executor());
  std::promise<void> fired;
  driver->wakeAt(Clock::now() + 1h, [] { ADD_FAILURE() << "a replaced wake-up ran"; });
  driver->wakeAt(Clock::now() + 10ms, [&] { fired.set_value(); });
  std::thread runner([&] { io.run_for(20s); });
  EXPECT_EQ(fired.get_future().wait_for(20s), std::future_status::ready);
  // Once stopped, its timer leaves the context with nothing to wait for.
  driver->wakeAt(Clock::now() + 1h, [] { ADD_FAILURE() << "a stopped driver woke"; });
  driver->stop();
  runner.join();
  EXPECT_TRUE(io.stopped()) << "the context ran out of work";
  const double d = driver->draw();
  EXPECT_GE(d, 0.0);
  EXPECT_LE(d, 1.0);
}

// The service's own checks through a Shim, on a driver the test moves.
class ConcurrencyPeriodicCheck : public test::SyncFixture {
 protected:
  // A Shim whose start-up check has ended, with its next check pending.
  std::unique_ptr<Shim> startedShim(std::chrono::nanoseconds every, std::deque<double> draws = {}) {
    ShimTimings t = test::noCooldowns();
    t.checkEvery = every;
    auto shim = newShim(t);
    auto owned = std::make_unique<ManualDriver>(std::move(draws));
    driver = owned.get();
    startupEnded = std::make_shared<std::promise<Error>>();
    shim->startChecks(std::move(owned), [done = startupEnded](Error err) { done->set_value(err); });
    return shim;
  }
  // Fires the pending check and waits until the next one is planned.
  void runPeriodic(Shim& shim) {
    std::optional<Clock::time_point> at = driver->waitForWake();
    ASSERT_TRUE(at);
    driver->advanceTo(*at);
    ASSERT_TRUE(driver->waitForWake());
    ASSERT_TRUE(shim.nextPeriodicCheck());
  }

  ManualDriver* driver = nullptr;
  std::shared_ptr<std::promise<Error>> startupEnded;
};

TEST_F(ConcurrencyPeriodicCheck, TakesANewVersionAndLogsAFailureAsTheStartUpCheckDoes) {
  publish("v1", {{"app.js", "1"}});
  auto shim = startedShim(1h, {0.0});
  EXPECT_FALSE(startupEnded->get_future().get());
  ASSERT_TRUE(driver->waitForWake());
  EXPECT_EQ(*shim->nextPeriodicCheck() - driver->now(), 54min);
  EXPECT_EQ(shim->active().first, "v1");

  publish("v2", {{"app.js", "2"}});
  runPeriodic(*shim);
  EXPECT_EQ(shim->active().first, "v2");
  EXPECT_EQ(up.count("/wps/version.json"), 2u);

  up.route("/wps/version.json", FakeResponse{.status = 500, .body = "down"});
  const size_t lines = logger.lines().size();
  runPeriodic(*shim);
  ASSERT_TRUE(logger.waitForLines(lines + 1));
  EXPECT_EQ(logger.lines().back(), "定期版本校验失败（继续使用本地缓存）：上游不可用: version.json 状态 500");
  EXPECT_EQ(shim->active().first, "v2");
  // A failed check comes back no sooner than the full period.
  EXPECT_GE(*shim->nextPeriodicCheck() - driver->now(), 1h);
}

TEST_F(ConcurrencyPeriodicCheck, RetryAfterOfAnyRequestMovesTheNextCheck) {
  installVersion("v1");
  publish("v2", {{"app.js", "2"}});
  // The upstream is busy for the start-up check's download, and a client's
  // own check that it turns away changes no schedule.
  up.route("/wps/app.js", FakeResponse{.status = 503, .headers = {{"Retry-After", "600"}}});
  auto shim = startedShim(2s, {0.0, 0.0});
  EXPECT_TRUE(startupEnded->get_future().get());
  ASSERT_TRUE(driver->waitForWake());
  const auto wait = *shim->nextPeriodicCheck() - driver->now();
  EXPECT_EQ(wait, 600s);

  auto [result, err] = test::syncNow(*shim, Context::background(), false);
  EXPECT_TRUE(err.is(errUpstream)) << err.text();
  EXPECT_EQ(*shim->nextPeriodicCheck() - driver->now(), wait) << "a client's check moves nothing";
}

TEST_F(ConcurrencyPeriodicCheck, WaitsForTheTurnOfAClientsCheckWithoutRefusingIt) {
  publish("v1", {{"app.js", "1"}});
  auto shim = startedShim(1h);
  EXPECT_FALSE(startupEnded->get_future().get());
  ASSERT_TRUE(driver->waitForWake());

  auto release = std::make_shared<Gate>();
  up.route("/wps/version.json", FakeResponse{.body = R"({"version":"v1"})", .hold = release});
  auto asked = std::async(std::launch::async, [&] { return test::syncNow(*shim, Context::background(), false); });
  ASSERT_TRUE(up.waitForRequests("/wps/version.json", 2));
  driver->advanceTo(*driver->waitForWake());  // due while the client's check runs
  EXPECT_FALSE(driver->pending());
  EXPECT_EQ(up.count("/wps/version.json"), 2u) << "the periodic check waits for its turn";
  release->open();
  ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(asked.get().second);
  // Handed the turn as the client's check ended, it runs and plans the next.
  ASSERT_TRUE(driver->waitForWake());
  EXPECT_EQ(up.count("/wps/version.json"), 3u);
}

}  // namespace
}  // namespace pw
