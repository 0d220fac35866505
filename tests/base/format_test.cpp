/*
 * Checks the printf-like format and the errorf built on the same verbs. Each table row holds a
 * finished result beside the expected text, so a row may use arguments of different types and
 * number. The errorf tests then follow the chain of wrapped errors through is and unwrap, and show
 * when no chain is made.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pw {
namespace {

TEST(Format, VerbsPrintTheirArgumentsInGoStyle) {
  const std::vector<std::string> list = {"a", "b", "c"};
  const std::vector<std::string> empty;
  const Error err = newError("磁盘已满");
  struct Case {
    std::string got;
    std::string want;
  };
  // A verb without an argument prints a marker naming the verb, a surplus argument is dropped, and
  // a "%" at the very end stays as it is.
  const Case cases[] = {
      {format("%v", list), "[a b c]"},
      {format("%v", empty), "[]"},
      {format("%v", Error()), "<nil>"},
      {format("%v", err), "磁盘已满"},
      {format("%s", err), "磁盘已满"},
      {format("%d|%v|%d", 58770, int64_t{-7}, uint16_t{65535}), "58770|-7|65535"},
      {format("%v %v", true, false), "true false"},
      {format("%s=%q", "k", "C:\\a \"b\"\n"), "k=\"C:\\\\a \\\"b\\\"\\n\""},
      {format("100%% %s", "done"), "100% done"},
      {format("无效端口 %d", -1), "无效端口 -1"},
      {format("%s %d", "only"), "only %!d(MISSING)"},
      {format("%s", "a", "ignored"), "a"},
      {format("no verbs"), "no verbs"},
      {format("trailing %"), "trailing %"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, WholeNumberRoundsHalfToEven) {
  struct Case {
    double value;
    const char* want;
  };
  // Only exact ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4, but 2.5000001 gives 3.
  // A negative value that rounds to zero keeps its sign.
  const Case cases[] = {
      {0.4, "0"},   {0.6, "1"},   {2.5, "2"},   {3.5, "4"},        {0.5, "0"},
      {1.5, "2"},   {-2.5, "-2"}, {-3.5, "-4"}, {2.5000001, "3"},  {1234567.49, "1234567"},
      {0.0, "0"},   {-0.4, "-0"}, {1e21, "1000000000000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(format("%.0f", c.value), c.want) << c.value;
  // An integer argument is accepted by %.0f as well.
  EXPECT_EQ(format("%.0f s", 3), "3 s");
}

TEST(Errorf, WrapsTheArgumentOfW) {
  const Error sentinel = newError("上游不可用");
  const Error mid = errorf("拉取 version.json：%w", sentinel);
  // Makes a chain of three, top to mid to sentinel, so the checks below must look through two
  // levels.
  const Error top = errorf("%.0f%% %s（%d）：%w", 2.5, "同步", 3, mid);
  EXPECT_EQ(mid.text(), "拉取 version.json：上游不可用");
  EXPECT_EQ(top.text(), "2% 同步（3）：拉取 version.json：上游不可用");
  EXPECT_TRUE(top.is(sentinel));
  EXPECT_TRUE(top.is(mid));
  EXPECT_TRUE(top.unwrap().is(sentinel));
  EXPECT_EQ(top.unwrap().unwrap().text(), sentinel.text());
}

TEST(Errorf, WithoutAWrappedErrorMakesAFreshError) {
  const Error sentinel = newError("x");
  struct Case {
    Error err;
    std::string text;
  };
  const Case cases[] = {
      {errorf("%v", sentinel), "x"},            // %v prints but does not wrap
      {errorf("%s: %w", "a", "x"), "a: x"},     // %w of a text wraps nothing
      {errorf("%w"), "%!w(MISSING)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.text(), c.text);
    // The first row has the same text as the sentinel and still must not match: is() goes by
    // identity, not by text.
    EXPECT_FALSE(c.err.is(sentinel)) << c.text;
    EXPECT_FALSE(c.err.unwrap()) << c.text;
  }
}

}  // namespace
}  // namespace pw
