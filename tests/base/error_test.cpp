/*
 * Checks errors that wrap one another in a chain: an outer error adds text, while is() and as()
 * search inwards for a particular error or a typed one. Errors built from a system code are tested
 * for their wording and for isNotExist, which must also see through wrapping. Texts are compared
 * exactly, so a change of wording in the error code shows up here.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "base/format.h"

namespace pw {
namespace {

// A typed error in the manner of a cooldown: it carries a value.
class WaitError : public ErrorValue {
 public:
  explicit WaitError(int64_t waitMs) : waitMs_(waitMs) {}
  std::string text() const override { return format("请稍候 %d ms", waitMs_); }
  int64_t waitMs() const { return waitMs_; }

 private:
  int64_t waitMs_;
};

TEST(Error, EmptyMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "<nil>");
  EXPECT_FALSE(none.unwrap());
  // Two empty errors match, but an empty one and a real one do not, in either direction.
  EXPECT_TRUE(none.is(Error()));
  EXPECT_FALSE(newError("x").is(Error()));
  EXPECT_FALSE(none.is(newError("x")));
  EXPECT_EQ(none.as<WaitError>(), nullptr);
}

TEST(Error, IsComparesIdentityAlongTheWholeChain) {
  const Error sentinel = newError("同步进行中");
  // Same text as sentinel but a separate object, so a comparison by text would wrongly match it.
  const Error twin = newError("同步进行中");
  const Error chain = wrapError("c", wrapError("b", errorf("a：%w", sentinel)));
  EXPECT_TRUE(chain.is(sentinel));
  EXPECT_TRUE(sentinel.is(sentinel));
  EXPECT_FALSE(chain.is(twin));  // same text, another error
  // The search runs from the outer error inwards, so the innermost one does not contain its
  // wrappers.
  EXPECT_FALSE(sentinel.is(chain));
  const Error copy = chain;
  EXPECT_TRUE(copy.is(chain));
  // wrapError's text replaces that of the error it wraps, whereas %w in errorf inserts it.
  EXPECT_EQ(chain.text(), "c");
}

TEST(Error, AsFindsTheFirstTypedErrorOnTheChain) {
  const Error typed(std::make_shared<WaitError>(2300));
  // Two wrappers deep: %w prints "w", the text of the next error, and not the typed error's own
  // text, yet as() still reaches the 2300.
  const Error chain = errorf("冷却中：%w", wrapError("w", typed));
  const WaitError* found = chain.as<WaitError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->waitMs(), 2300);
  EXPECT_EQ(chain.text(), "冷却中：w");
  EXPECT_EQ(typed.text(), "请稍候 2300 ms");
  EXPECT_EQ(errorf("x：%w", newError("y")).as<WaitError>(), nullptr);

  const Error outer(std::make_shared<WaitError>(1));
  EXPECT_EQ(wrapError("z", outer).as<WaitError>()->waitMs(), 1);
}

TEST(Error, SystemErrorNamesOperationPathAndReason) {
  const Error missing = systemError("open", "/no/such", std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(missing.text(), "open /no/such: no such file or directory");
  // An empty path drops the space as well; with the operation empty too, the colon remains.
  EXPECT_EQ(systemError("listen", "", std::error_code(EACCES, std::generic_category())).text(),
            "listen: permission denied");
  EXPECT_EQ(systemError("", "", std::error_code(EACCES, std::generic_category())).text(), ": permission denied");

  EXPECT_TRUE(isNotExist(missing));
  EXPECT_TRUE(isNotExist(errorf("读取：%w", missing)));
  // The same code under the system category counts too, not just the generic one.
  EXPECT_TRUE(isNotExist(systemError("stat", "x", std::error_code(ENOENT, std::system_category()))));
  EXPECT_FALSE(isNotExist(systemError("open", "x", std::error_code(EACCES, std::generic_category()))));
  // Matching text without an error code is not enough.
  EXPECT_FALSE(isNotExist(newError("open x: no such file or directory")));
  EXPECT_FALSE(isNotExist(Error()));
}

}  // namespace
}  // namespace pw
