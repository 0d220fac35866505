/*
 * Checks the errors a version check can end with: a cooldown refusal that carries its remaining
 * wait, and the sentinels for a busy check and a failed upstream. Texts are compared exactly,
 * while the kind is found by type or identity through errors wrapped with %w.
 */
#include "cache/sync_outcome.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/format.h"

namespace pw {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(CooldownError, TextRoundsTheWaitToWholeSeconds) {
  struct Case {
    nanoseconds wait;
    const char* want;
  };
  // Exact halves go to the even second: 1.5 s gives 2, 2.5 s also gives 2, and 3.5 s gives 4. A
  // wait under half a second reads as 0.
  const Case cases[] = {
      {nanoseconds(1), "操作过于频繁，请 0 秒后重试"},
      {milliseconds(400), "操作过于频繁，请 0 秒后重试"},
      {milliseconds(600), "操作过于频繁，请 1 秒后重试"},
      {milliseconds(1500), "操作过于频繁，请 2 秒后重试"},
      {milliseconds(2500), "操作过于频繁，请 2 秒后重试"},
      {milliseconds(3500), "操作过于频繁，请 4 秒后重试"},
      {nanoseconds(14'999'999'999), "操作过于频繁，请 15 秒后重试"},
  };
  for (const auto& c : cases) {
    Error err = cooldownError(c.wait);
    EXPECT_EQ(err.text(), c.want) << c.wait.count() << " ns";
  }
}

TEST(CooldownError, IsFoundOnAChainWithItsWait) {
  Error wrapped = errorf("同步失败：%w", cooldownError(milliseconds(600)));
  const CooldownError* cooldown = wrapped.as<CooldownError>();
  ASSERT_NE(cooldown, nullptr);
  // The wait stays exact at 600 ms; only the text rounds it to 1 second.
  EXPECT_EQ(cooldown->wait(), milliseconds(600));
  EXPECT_EQ(wrapped.text(), "同步失败：操作过于频繁，请 1 秒后重试");
  EXPECT_EQ(errSyncBusy.as<CooldownError>(), nullptr);
}

TEST(SyncErrorKinds, SentinelsKeepTheirTextsAndIdentity) {
  EXPECT_EQ(errSyncBusy.text(), "同步进行中");
  EXPECT_EQ(errUpstream.text(), "上游不可用");
  // A sentinel is its own value, not one with an equal text.
  EXPECT_FALSE(newError("上游不可用").is(errUpstream));
  EXPECT_FALSE(errSyncBusy.is(errUpstream));
}

TEST(SyncErrorKinds, UpstreamFailuresWrapTheSentinel) {
  Error cause = newError("dial tcp 127.0.0.1:1: connection refused");
  Error err = errorf("%w: 拉取 version.json：%v", errUpstream, cause);
  EXPECT_EQ(err.text(), "上游不可用: 拉取 version.json：dial tcp 127.0.0.1:1: connection refused");
  EXPECT_TRUE(err.is(errUpstream));
  EXPECT_FALSE(err.is(errSyncBusy));
  // %v prints the cause without wrapping it.
  EXPECT_FALSE(err.is(cause));
  // Wrapped once more, it is still recognised.
  EXPECT_TRUE(errorf("外层：%w", err).is(errUpstream));
}

}  // namespace
}  // namespace pw
