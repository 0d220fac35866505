#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/gate.h"

namespace pw {
namespace {

using namespace std::chrono_literals;

// Long enough that nothing in a test waits for it by accident.
constexpr auto kFar = std::chrono::hours(1);
// The most any expected event may take on a loaded machine.
constexpr auto kContextPatience = std::chrono::seconds(10);

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  bool ran = false;
  DoneCallback cb = bg.onDone([&] { ran = true; });
  const auto until = Clock::now() + 20ms;
  EXPECT_FALSE(bg.waitUntil(until));
  EXPECT_GE(Clock::now(), until);
  EXPECT_FALSE(ran);
}

TEST(Context, CancelPropagatesToDescendantsOnly) {
  ScopedContext parent = withCancel(Context::background());
  ScopedContext child = withCancel(parent);
  ScopedContext grandchild = withTimeout(child, kFar);
  ScopedContext sibling = withCancel(parent);
  int ranChild = 0, ranGrandchild = 0;
  DoneCallback a = child.ctx().onDone([&] { ++ranChild; });
  DoneCallback b = grandchild.ctx().onDone([&] { ++ranGrandchild; });

  sibling.cancel();
  EXPECT_TRUE(sibling.ctx().err().is(errCanceled));
  EXPECT_FALSE(parent.ctx().err());
  EXPECT_FALSE(child.ctx().err());

  parent.cancel();
  EXPECT_TRUE(parent.ctx().err().is(errCanceled));
  EXPECT_TRUE(child.ctx().err().is(errCanceled));
  EXPECT_TRUE(grandchild.ctx().err().is(errCanceled));
  EXPECT_EQ(ranChild, 1);
  EXPECT_EQ(ranGrandchild, 1);

  // An ended context stays ended with its first reason; callbacks run once.
  parent.cancel();
  child.cancel();
  EXPECT_EQ(ranChild, 1);
  EXPECT_EQ(child.ctx().err().text(), "context canceled");
}

TEST(Context, ChildOfAnEndedParentIsEndedAtOnce) {
  ScopedContext parent = withCancel(Context::background());
  parent.cancel();
  ScopedContext child = withTimeout(parent, kFar);
  EXPECT_TRUE(child.ctx().err().is(errCanceled));
  bool ran = false;
  DoneCallback cb = child.ctx().onDone([&] { ran = true; });
  EXPECT_TRUE(ran);  // on this thread, before onDone returns
}

TEST(Context, DestroyingAScopedContextCancelsIt) {
  Context kept;
  {
    ScopedContext scoped = withTimeout(Context::background(), kFar);
    kept = scoped;
    EXPECT_FALSE(kept.err());
  }
  EXPECT_TRUE(kept.err().is(errCanceled));
}

TEST(Context, AssigningAScopedContextCancelsTheOneItHeld) {
  ScopedContext scoped = withCancel(Context::background());
  Context first = scoped;
  scoped = withCancel(Context::background());
  EXPECT_TRUE(first.err().is(errCanceled));
  EXPECT_FALSE(scoped.ctx().err());
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  ScopedContext ctx = withCancel(Context::background());
  bool ran = false;
  {
    DoneCallback cb = ctx.ctx().onDone([&] { ran = true; });
  }
  DoneCallback moved;
  {
    DoneCallback cb = ctx.ctx().onDone([&] { ran = true; });
    moved = std::move(cb);
  }
  moved.reset();
  ctx.cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextConcurrency, DeadlineIsSeenByTheClockAndRunsNoCallback) {
  ScopedContext ctx = withTimeout(Context::background(), 50ms);
  int runs = 0;
  DoneCallback cb = ctx.ctx().onDone([&] { ++runs; });
  // Nothing runs when the deadline passes; those who ask or wait see it.
  EXPECT_TRUE(ctx.ctx().waitUntil(Clock::now() + kFar));
  EXPECT_GE(Clock::now(), *ctx.ctx().deadline());
  EXPECT_TRUE(ctx.ctx().err().is(errDeadlineExceeded));
  EXPECT_EQ(ctx.ctx().err().text(), "context deadline exceeded");
  EXPECT_EQ(runs, 0);

  // A callback registered now runs at once; a cancellation runs the others,
  // and the context keeps its first reason.
  bool late = false;
  DoneCallback lateCb = ctx.ctx().onDone([&] { late = true; });
  EXPECT_TRUE(late);
  ctx.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(ctx.ctx().err().is(errDeadlineExceeded));
}

TEST(ContextConcurrency, DeadlineOfAParentIsTheChildrens) {
  ScopedContext parent = withTimeout(Context::background(), 50ms);
  ScopedContext child = withCancel(parent);
  int runs = 0;
  DoneCallback cb = child.ctx().onDone([&] { ++runs; });
  EXPECT_TRUE(child.ctx().waitUntil(Clock::now() + kFar));
  EXPECT_TRUE(child.ctx().err().is(errDeadlineExceeded));
  EXPECT_EQ(runs, 0);
  // The parent's cancellation reaches the child's callbacks.
  parent.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ContextConcurrency, ChildDeadlineNeverExceedsTheParents) {
  ScopedContext parent = withTimeout(Context::background(), 80ms);
  ScopedContext longer = withTimeout(parent, kFar);
  ScopedContext shorter = withTimeout(parent, kFar / 2);
  ASSERT_TRUE(parent.ctx().deadline());
  EXPECT_EQ(longer.ctx().deadline(), parent.ctx().deadline());
  EXPECT_EQ(withCancel(parent).ctx().deadline(), parent.ctx().deadline());

  ScopedContext distant = withTimeout(Context::background(), kFar);
  ScopedContext soon = withTimeout(distant, 10ms);
  EXPECT_LT(*soon.ctx().deadline(), *distant.ctx().deadline());

  EXPECT_TRUE(longer.ctx().waitFor(kContextPatience));
  EXPECT_TRUE(longer.ctx().err().is(errDeadlineExceeded));
  EXPECT_TRUE(soon.ctx().waitFor(kContextPatience));
  EXPECT_TRUE(soon.ctx().err().is(errDeadlineExceeded));
  EXPECT_FALSE(distant.ctx().err());
}

TEST(ContextConcurrency, WaitUntilReturnsAtTheDeadlineOrAtItsOwnLimit) {
  ScopedContext ctx = withTimeout(Context::background(), 60ms);
  const Clock::time_point deadline = *ctx.ctx().deadline();
  EXPECT_TRUE(ctx.ctx().waitUntil(Clock::now() + kFar));
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_LT(Clock::now(), deadline + kContextPatience);
  EXPECT_TRUE(ctx.ctx().err().is(errDeadlineExceeded));

  // Waiting exactly until the deadline sees the context ended.
  ScopedContext exact = withTimeout(Context::background(), 30ms);
  EXPECT_TRUE(exact.ctx().waitUntil(*exact.ctx().deadline()));

  // A limit before the deadline ends the wait with the context still live.
  ScopedContext live = withTimeout(Context::background(), kFar);
  const auto until = Clock::now() + 30ms;
  EXPECT_FALSE(live.ctx().waitUntil(until));
  EXPECT_GE(Clock::now(), until);
  EXPECT_FALSE(live.ctx().err());
}

TEST(ContextConcurrency, CancelFromAnotherThreadWakesWaiters) {
  ScopedContext ctx = withCancel(Context::background());
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (ctx.ctx().waitUntil(Clock::now() + kFar)) ++woken;
    });
  }
  std::thread canceller([&] { ctx.cancel(); });
  canceller.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
}

TEST(ContextConcurrency, DestroyingACallbackWaitsWhileItRunsOnAnotherThread) {
  ScopedContext ctx = withCancel(Context::background());
  Gate entered, release;
  std::atomic<bool> finished{false};
  auto cb = std::make_unique<DoneCallback>(ctx.ctx().onDone([&] {
    entered.open();
    release.wait();
    finished = true;
  }));

  std::thread canceller([&] { ctx.cancel(); });  // runs the callback on that thread
  ASSERT_TRUE(entered.waitFor(kContextPatience));

  Gate resetReturned;
  std::atomic<bool> finishedWhenReset{false};
  std::thread destroyer([&] {
    cb.reset();
    finishedWhenReset = finished.load();
    resetReturned.open();
  });
  // The callback is held, so the destruction must not return yet. The wait
  // bounds how long a wrong early return has to show itself.
  EXPECT_FALSE(resetReturned.waitFor(300ms));
  release.open();
  destroyer.join();
  canceller.join();
  EXPECT_TRUE(finishedWhenReset.load());
}

TEST(ContextConcurrency, CallbackMayUnregisterItselfWhileRunning) {
  ScopedContext ctx = withCancel(Context::background());
  Gate done;
  DoneCallback cb;
  cb = ctx.ctx().onDone([&] {
    cb.reset();  // must not wait for itself
    done.open();
  });
  std::thread canceller([&] { ctx.cancel(); });
  EXPECT_TRUE(done.waitFor(kContextPatience));
  canceller.join();
}

TEST(ContextConcurrency, CallbacksRunOnceAndNeverAfterUnregistering) {
  // Children are made, ended and unregistered on several threads while their
  // parent is cancelled and their deadlines pass.
  ScopedContext parent = withCancel(Context::background());
  constexpr int kThreads = 4, kPerThread = 200;
  std::atomic<int> faults{0};
  Gate go;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.wait();
      for (int i = 0; i < kPerThread; ++i) {
        ScopedContext child = withTimeout(parent, (i % 3 == 0) ? 1ms : kFar);
        std::atomic<int> runs{0};
        DoneCallback cb = child.ctx().onDone([&] { ++runs; });
        const bool cancelled = i % 2 == t % 2;
        if (cancelled) child.cancel();
        cb.reset();  // waits for a run in progress on another thread
        const int seen = runs.load();
        if (seen > 1 || (cancelled && seen != 1)) ++faults;
        child.cancel();
        if (runs.load() != seen) ++faults;
      }
    });
  }
  go.open();
  parent.cancel();
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_TRUE(parent.ctx().err().is(errCanceled));
}

}  // namespace
}  // namespace pw
