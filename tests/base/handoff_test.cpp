/*
 * Checks that a Handoff passes each value from a giver to one taker, and that a waiting side is
 * released by cancellation, a deadline or close. A give returns true once its value is taken and
 * false when its context ends or the handoff is closed; take returns an empty optional after
 * close. Threads and futures put the two sides in competition.
 */
#include "base/handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pw {
namespace {

using namespace std::chrono_literals;

TEST(ConcurrencyHandoff, EveryValueReachesExactlyOneTakerInOrder) {
  Handoff<int> handoff;
  constexpr int kValues = 2000;
  // Sized before the threads start and not resized, since each taker holds a reference to its own
  // element and needs no lock for it.
  std::vector<std::vector<int>> got(4);
  std::vector<std::thread> takers;
  for (auto& mine : got) {
    takers.emplace_back([&handoff, &mine] {
      while (auto v = handoff.take()) mine.push_back(*v);
    });
  }
  for (int i = 0; i < kValues; ++i) ASSERT_TRUE(handoff.give(i, Context::background()));
  handoff.close();
  // Joining comes before the results are read, so that the takers have finished writing them.
  for (auto& t : takers) t.join();

  std::multiset<int> all;
  for (const auto& mine : got) {
    // One giver hands values over one at a time, so each taker sees them rising.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  // The total together with a count of one for each value rules out both lost and doubled values.
  ASSERT_EQ(all.size(), static_cast<size_t>(kValues));
  for (int i = 0; i < kValues; ++i) EXPECT_EQ(all.count(i), 1u) << i;
}

TEST(ConcurrencyHandoff, GiverWithoutTakerReturnsWhenItsContextEnds) {
  Handoff<std::string> handoff;
  ScopedContext ctx = withCancel(Context::background());
  auto given = std::async(std::launch::async, [&] { return handoff.give("x", ctx); });
  // No taker exists, so the giver can only come back through the cancellation.
  EXPECT_EQ(given.wait_for(0s), std::future_status::timeout);
  ctx.cancel();
  // Ten seconds is only an upper bound for a slow machine; the wait ends as soon as give returns.
  ASSERT_EQ(given.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(given.get());
  // The withdrawn value reaches nobody.
  handoff.close();
  EXPECT_FALSE(handoff.take().has_value());
}

TEST(ConcurrencyHandoff, DeadlineEndsAWaitingGive) {
  Handoff<int> handoff;
  // Taken before the context is made, so the measured time cannot fall short of the 50 ms.
  auto start = Clock::now();
  ScopedContext ctx = withTimeout(Context::background(), 50ms);
  EXPECT_FALSE(handoff.give(1, ctx));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_TRUE(ctx.ctx().err().is(errDeadlineExceeded));
}

TEST(ConcurrencyHandoff, EndedContextOrClosedHandoffRefusesAtOnce) {
  Handoff<int> handoff;
  ScopedContext ctx = withCancel(Context::background());
  ctx.cancel();
  EXPECT_FALSE(handoff.give(1, ctx));
  handoff.close();
  EXPECT_FALSE(handoff.give(2, Context::background()));
  EXPECT_FALSE(handoff.take().has_value());
}

TEST(ConcurrencyHandoff, CloseReleasesWaitingTakers) {
  Handoff<int> handoff;
  std::vector<std::future<std::optional<int>>> takers;
  for (int i = 0; i < 3; ++i) takers.push_back(std::async(std::launch::async, [&] { return handoff.take(); }));
  // Some takers may already wait and others may not have called take yet; either way the result
  // must be empty, so no synchronisation is needed before close.
  handoff.close();
  for (auto& t : takers) {
    ASSERT_EQ(t.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(t.get().has_value());
  }
}

}  // namespace
}  // namespace pw
