// What a check leaves for status: its cause in one word, and which failure
// is still worth showing.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"
#include "cache/check_record.h"

namespace pw {
namespace {

// The first two cases wrap a known error with %w inside other text, so the cause has to be found
// through the error chain rather than by comparing the message. The last error wraps nothing known
// and gets the general word.
TEST(CheckRecordTest, FailureCauseNamesTheKindOfError) {
  struct Case {
    Error err;
    const char* cause;
  } cases[] = {
      {errorf("%w: 拉取 version.json：%v", errUpstream, newError("refused")), "upstream_failed"},
      {errorf("下载：%w", errDeadlineExceeded), "timeout"},
      {errCanceled, "cancelled"},
      {newError("写缓存失败"), "internal_error"},
  };
  for (const Case& c : cases) EXPECT_EQ(failureCause(c.err), c.cause) << c.err.text();
}

TEST(CheckRecordTest, RecordsWhatTheCheckDecidedOrWhyItFailed) {
  const auto started = std::chrono::system_clock::now();
  SyncResult result{.status = SyncStatus::updated, .fromVersion = "v1", .version = "v2", .force = false, .files = 3,
                    .duration = {}};
  CheckRecord ok = checkRecordOf(CheckKind::kRequested, started, Clock::now(), result, Error());
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.result, "updated");
  EXPECT_EQ(ok.message, "");
  EXPECT_EQ(ok.cause, "");
  EXPECT_EQ(ok.fromVersion, "v1");
  EXPECT_EQ(ok.version, "v2");
  EXPECT_EQ(ok.started, started);
  // The duration runs up to the moment of the call, so its exact value varies and only its sign
  // can be checked.
  EXPECT_GE(ok.duration.count(), 0);

  // The SyncResult is left at its defaults here: the error alone makes the record a failure,
  // whatever status the result carries.
  CheckRecord failed =
      checkRecordOf(CheckKind::kStartup, started, Clock::now(), SyncResult{}, errorf("%w: x", errUpstream));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.result, "failed");
  // The message keeps the whole error text, with the text of errUpstream where %w stood, while the
  // cause reduces the same error to one word.
  EXPECT_EQ(failed.message, "上游不可用: x");
  EXPECT_EQ(failed.cause, "upstream_failed");
}

TEST(CheckRecordTest, HistoryKeepsAFailureUntilASuccessFollows) {
  CheckHistory history;
  EXPECT_FALSE(history.view().last);
  EXPECT_FALSE(history.view().lastFailure);

  CheckRecord failed{.kind = CheckKind::kStartup, .ok = false, .result = "failed", .cause = "upstream_failed"};
  history.record(failed);
  EXPECT_EQ(history.view().last->kind, CheckKind::kStartup);
  // Must stop the test when empty, because the next line dereferences it.
  ASSERT_TRUE(history.view().lastFailure);
  EXPECT_EQ(history.view().lastFailure->cause, "upstream_failed");

  // The success is of another kind than the failure: a forced check settles what the start-up
  // check left.
  CheckRecord ok{.kind = CheckKind::kForced, .ok = true, .result = "re_downloaded"};
  history.record(ok);
  EXPECT_EQ(history.view().last->result, "re_downloaded");
  EXPECT_FALSE(history.view().lastFailure);  // settled by the success after it
}

// The file and byte counts appear only for results that downloaded something. There, a count left
// unset is printed as 0, as the forced case shows, whereas up_to_date gives just the version and
// the time.
TEST(CheckRecordTest, OutcomeLineNamesWhatTheCheckCost) {
  const auto ms = std::chrono::milliseconds(812);
  struct Case {
    CheckRecord record;
    const char* line;
  } cases[] = {
      {{.kind = CheckKind::kStartup, .duration = ms, .ok = true, .result = "updated", .version = "2.1.0",
        .filesDownloaded = 3, .filesReused = 197, .bytesDownloaded = 52817},
       "版本校验（启动时）：已更新到 2.1.0（下载 3 个文件，沿用 197 个，收到 52817 字节），用时 812 毫秒"},
      {{.kind = CheckKind::kForced, .duration = ms, .ok = true, .result = "re_downloaded", .version = "2.1.0",
        .filesDownloaded = 200},
       "版本校验（强制重新下载）：已重新下载 2.1.0（下载 200 个文件，沿用 0 个，收到 0 字节），用时 812 毫秒"},
      {{.kind = CheckKind::kRequested, .duration = ms, .ok = true, .result = "up_to_date", .version = "2.1.0"},
       "版本校验（请求的）：已是最新版本 2.1.0，用时 812 毫秒"},
      // A failure has its own line, with its error.
      {{.kind = CheckKind::kPeriodic, .ok = false, .result = "failed"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(outcomeLine(c.record), c.line);
}

}  // namespace
}  // namespace pw
