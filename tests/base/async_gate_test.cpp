// The gate coroutines wait on without a thread.
#include "base/async_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.h"

namespace pw {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The most any expected event may take on a loaded machine.
constexpr auto kPatience = std::chrono::seconds(20);

// An io_context run by one thread of its own until it is destroyed.
class Loop {
 public:
  // Start-up relies on member order: io_ and work_ are built before thread_, whose lambda enters
  // run() at once. The work guard must already exist, or run() could find nothing to do and return
  // before a test spawns its first coroutine.
  Loop() : thread_([this] { io_.run(); }) {}
  ~Loop() {
    // Dropping the guard lets run() return once the remaining work is finished, so the join also
    // waits for coroutines still pending on this loop. Joining first would block forever, because
    // the guard keeps run() going.
    work_.reset();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

struct Woken {
  bool open = false;
  std::thread::id on;
};

// The gate is held by reference, so it has to outlive the wait. The thread id is read after
// co_await and therefore names the thread that resumed the coroutine, not the one that spawned it.
asio::awaitable<Woken> waitOn(AsyncGate& gate, std::chrono::milliseconds limit) {
  bool open = co_await gate.openedWithin(limit);
  co_return Woken{open, std::this_thread::get_id()};
}

TEST(ConcurrencyAsyncGate, WaitersOnSeveralLoopsResumeOnTheirOwnWhenOpened) {
  Loop a, b;
  AsyncGate gate;
  std::vector<std::future<Woken>> waits;
  for (int i = 0; i < 50; ++i) {
    // Odd indexes go to a and even ones to b; the id check after the opening uses the same parity.
    waits.push_back(asio::co_spawn(i % 2 ? a.io() : b.io(), waitOn(gate, std::chrono::hours(1)), asio::use_future));
  }
  // Fifty waiters hold no thread: each loop still runs other work at once.
  std::future<void> other = asio::post(a.io(), asio::use_future);
  ASSERT_EQ(other.wait_for(kPatience), std::future_status::ready);
  // A zero wait only polls: the gate is still closed, so the first waiter must be pending.
  EXPECT_EQ(waits[0].wait_for(0s), std::future_status::timeout);

  // Opening from a thread that runs neither loop makes the id check meaningful: a waiter resumed
  // directly inside open() would report the opener's id.
  std::thread opener([&] { gate.open(); });
  opener.join();
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_EQ(waits[i].wait_for(kPatience), std::future_status::ready) << i;
    Woken woken = waits[i].get();
    EXPECT_TRUE(woken.open);
    EXPECT_EQ(woken.on, i % 2 ? a.id() : b.id());
  }
  EXPECT_TRUE(gate.isOpen());
}

TEST(ConcurrencyAsyncGate, LimitEndsAWaitAndAnOpenGateReturnsAtOnce) {
  Loop loop;
  AsyncGate gate;
  // Taken before the spawn, so the measured span includes the whole 50 ms limit and the lower
  // bound holds however late the loop starts the coroutine.
  auto start = std::chrono::steady_clock::now();
  auto timedOut = asio::co_spawn(loop.io(), waitOn(gate, 50ms), asio::use_future);
  ASSERT_EQ(timedOut.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(timedOut.get().open);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  gate.open();
  gate.open();  // only the first call has an effect
  auto at = std::chrono::steady_clock::now();
  // With a limit of one hour, a result within the 20 seconds of kPatience can only come from the
  // gate being open already.
  auto open = asio::co_spawn(loop.io(), waitOn(gate, std::chrono::hours(1)), asio::use_future);
  ASSERT_EQ(open.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(open.get().open);
  EXPECT_LT(std::chrono::steady_clock::now() - at, kPatience);
}

TEST(ConcurrencyAsyncGate, OpeningWhileWaitersComeAndGoWakesEveryOne) {
  // Waiters start on two loops while another thread opens the gate: each one
  // ends open, none waits for its long limit.
  for (int round = 0; round < 20; ++round) {
    Loop a, b;
    AsyncGate gate;
    std::vector<std::future<Woken>> waits;
    std::thread opener([&] {
      // Yielding lets the opening fall before, between or after the spawns below; twenty rounds
      // vary that order.
      std::this_thread::yield();
      gate.open();
    });
    for (int i = 0; i < 20; ++i) {
      waits.push_back(asio::co_spawn(i % 2 ? a.io() : b.io(), waitOn(gate, std::chrono::hours(1)), asio::use_future));
    }
    opener.join();
    for (auto& w : waits) {
      ASSERT_EQ(w.wait_for(kPatience), std::future_status::ready) << "round " << round;
      EXPECT_TRUE(w.get().open);
    }
  }
}

TEST(ConcurrencyAsync, RunOnAndAwaitReportResumeOnTheCallersLoop) {
  Loop loop, pool;
  std::thread::id ranOn, reportedOn, resumedAfterRun, resumedAfterReport;
  // Joined before the loops go: its report may still be waking the loop's
  // thread when the coroutine has already resumed there.
  std::jthread reporter;
  auto body = [&]() -> asio::awaitable<int> {
    int a = co_await runOn(pool.io().get_executor(), [&] {
      ranOn = std::this_thread::get_id();
      return 20;
    });
    resumedAfterRun = std::this_thread::get_id();
    int b = co_await awaitReport<int>([&](auto report) {
      reporter = std::jthread([&, report] {
        reportedOn = std::this_thread::get_id();
        report(22);
      });
    });
    resumedAfterReport = std::this_thread::get_id();
    co_return a + b;
  };
  auto result = asio::co_spawn(loop.io(), body(), asio::use_future);
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), 42);
  EXPECT_EQ(ranOn, pool.id());
  EXPECT_EQ(resumedAfterRun, loop.id());
  EXPECT_NE(reportedOn, loop.id());
  EXPECT_EQ(resumedAfterReport, loop.id());
}

TEST(ConcurrencyAsync, RunOnPassesExceptionsBack) {
  Loop loop, pool;
  auto body = [&]() -> asio::awaitable<void> {
    // The throw happens on the pool's thread; it has to reach the awaiting coroutine, leave it,
    // and be stored in the future for get() to rethrow.
    co_await runOn(pool.io().get_executor(), [] { throw std::runtime_error("from the pool"); });
  };
  auto result = asio::co_spawn(loop.io(), body(), asio::use_future);
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_THROW(result.get(), std::runtime_error);
}

}  // namespace
}  // namespace pw
