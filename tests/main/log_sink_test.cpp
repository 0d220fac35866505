/*
 * Checks the text of a log line and the logger and close function that newLogger hands out.
 * FakeStderr stands in for the standard-error side and keeps what it accepted, so a test can
 * compare that text with the log file. A test that opens a logger looks at openErr before it
 * touches sink, since a failed open leaves both of its members empty. The sequence is then write,
 * close, read the file back; what an older log at the same path becomes is checked the same way.
 */
#include "main/log_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/format.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

namespace stdfs = std::filesystem;

// Collects what the logger writes to its standard-error side, and can be
// told to fail every write, as a process without that stream does.
struct FakeStderr {
  // Guards text and fail inside the writer. The tests read text without it, which is sound only
  // once no other thread is still logging.
  std::mutex mu;
  std::string text;
  bool fail = false;

  // The returned function holds a pointer to this object, so the FakeStderr has to outlive every
  // write through the logger. False tells the logger that the line was refused, and text then
  // stays as it was.
  StreamWriter writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      if (fail) return false;
      text += line;
      return true;
    };
  }
};

// Splits at line feeds and drops them. A line feed at the very end opens no further entry:
// "a\nb\n" gives two entries, and "a\n\nb" gives three, the middle one empty.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // Without a further line feed nl is npos, and npos - start is still at least as long as the
    // rest, so substr takes everything up to the end.
    out.push_back(text.substr(start, nl - start));
    // Has to come before the next step: npos + 1 wraps to 0, and the loop would start over for
    // ever.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Group 1 is the message. The dot does not match a line feed, so this fits an entry from lines(),
// not raw file text.
const std::regex kStamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");

// The year is padded to four digits, 999 becoming 0999. A message that already ends with a line
// feed gets no second one, while a line feed in the middle stays and the second line carries no
// stamp.
TEST(LogLineTest, Layout) {
  struct Case {
    int y, mo, d, h, mi, s;
    std::string message, want;
  };
  const Case cases[] = {
      {2024, 1, 2, 3, 4, 5, "启动", "2024/01/02 03:04:05 启动\n"},
      {999, 12, 31, 23, 59, 59, "x", "0999/12/31 23:59:59 x\n"},
      {2024, 6, 7, 0, 0, 0, "ends with a line feed\n", "2024/06/07 00:00:00 ends with a line feed\n"},
      {2024, 6, 7, 0, 0, 0, "", "2024/06/07 00:00:00 \n"},
      {2024, 6, 7, 0, 0, 0, "two\nlines", "2024/06/07 00:00:00 two\nlines\n"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(logLine(tc.y, tc.mo, tc.d, tc.h, tc.mi, tc.s, tc.message), tc.want) << tc.message;
  }
}

TEST(LogSinkTest, LineGoesToStderrThenFileStampedWithLocalTime) {
  test::TempDir dir;
  std::string path = dir.sub("a/b/c/shim.log");  // the directory chain is made
  // Declared before sink and so destroyed after it, which keeps the writer's pointer good for as
  // long as the logger exists.
  FakeStderr err;
  auto [sink, openErr] = newLogger(path, err.writer());
  ASSERT_FALSE(openErr) << openErr.text();
  ASSERT_TRUE(stdfs::is_directory(dir.sub("a/b/c")));

  // The second may change during the call, so the clock is read on both sides of it.
  std::time_t before = std::time(nullptr);
  sink.logger->printf("端口探测：%v", newError("boom"));
  std::time_t after = std::time(nullptr);
  sink.close();

  std::string file = test::readAll(path);
  EXPECT_EQ(file, err.text);
  // The stamp is the local time of one of the seconds around the call.
  std::set<std::string> allowed;
  // Both ends count: with before = 100 and after = 101, the stamps of 100 and 101 are both
  // accepted.
  for (std::time_t t = before; t <= after; ++t) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&t));
    allowed.insert(std::string(stamp) + " 端口探测：boom\n");
  }
  EXPECT_TRUE(allowed.count(file)) << file;
}

TEST(LogSinkTest, FileGetsLinesThatStderrRefused) {
  test::TempDir dir;
  std::string path = dir.sub("shim.log");
  FakeStderr err;
  // Set before the logger exists, so not one line gets through to this side; the file must still
  // receive both.
  err.fail = true;
  auto [sink, openErr] = newLogger(path, err.writer());
  ASSERT_FALSE(openErr) << openErr.text();
  sink.logger->write("one");
  sink.logger->write("two");
  sink.close();
  auto got = lines(test::readAll(path));
  ASSERT_EQ(got.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m, kStamped));
  EXPECT_EQ(m[1], "one");
  ASSERT_TRUE(std::regex_match(got[1], m, kStamped));
  EXPECT_EQ(m[1], "two");
}

// Rotation starts strictly above kLogRotateBytes. The existing PATH.1 tells the two outcomes
// apart: it is either replaced by the old log or left as it was.
TEST(LogSinkTest, AppendsAndRotatesOnlyAboveTheThreshold) {
  struct Case {
    const char* name;
    uint64_t size;
    bool rotates;
  };
  const Case cases[] = {
      {"exactly the threshold stays", kLogRotateBytes, false},
      {"one byte more rotates", kLogRotateBytes + 1, true},
      {"small file stays", 10, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::TempDir dir;
    std::string path = dir.sub("shim.log");
    // No line feed at the end, so without a rotation the new line follows the last 'o' directly
    // and the file is exactly old + err.text.
    std::string old(tc.size, 'o');
    test::writeAll(path, old);
    test::writeAll(path + ".1", "older generation");
    FakeStderr err;
    auto [sink, openErr] = newLogger(path, err.writer());
    ASSERT_FALSE(openErr) << openErr.text();
    sink.logger->write("new line");
    sink.close();

    std::string now = test::readAll(path);
    if (tc.rotates) {
      EXPECT_EQ(test::readAll(path + ".1"), old);  // replaces the older one
      EXPECT_EQ(now, err.text);
    } else {
      EXPECT_EQ(test::readAll(path + ".1"), "older generation");
      EXPECT_EQ(now, old + err.text);
    }
    EXPECT_EQ(lines(err.text).size(), 1u);
  }
}

TEST(LogSinkTest, FailedRotationKeepsAppending) {
  test::TempDir dir;
  std::string path = dir.sub("shim.log");
  std::string old(kLogRotateBytes + 1, 'o');
  test::writeAll(path, old);
  // PATH.1 is a directory that cannot be removed or replaced.
  test::writeAll(dir.sub("shim.log.1/keep"), "x");
  FakeStderr err;
  auto [sink, openErr] = newLogger(path, err.writer());
  ASSERT_FALSE(openErr) << openErr.text();
  sink.logger->write("still here");
  sink.close();
  // The log is one byte over the limit, but with PATH.1 in the way it keeps its content and simply
  // grows.
  EXPECT_EQ(test::readAll(path), old + err.text);
  EXPECT_EQ(test::readAll(dir.sub("shim.log.1/keep")), "x");
}

TEST(LogSinkTest, OpenFailuresAreReturned) {
  test::TempDir dir;
  test::writeAll(dir.sub("file"), "x");
  test::writeAll(dir.sub("isdir/inner"), "x");
  const std::string cases[] = {
      dir.sub("file/shim.log"),  // the parent is a file
      dir.sub("isdir"),          // the log path is a directory
  };
  for (const std::string& path : cases) {
    FakeStderr err;
    auto [sink, openErr] = newLogger(path, err.writer());
    EXPECT_TRUE(openErr) << path;
    // On an error there is neither a logger nor a close function to call, so callers must test the
    // error first.
    EXPECT_FALSE(sink.logger);
    EXPECT_FALSE(sink.close);
    // The failure is reported through the return value alone; newLogger writes nothing about it
    // here.
    EXPECT_EQ(err.text, "");
  }
}

TEST(LogSinkTest, EmptyPathWritesStderrOnly) {
  FakeStderr err;
  auto [sink, openErr] = newLogger("", err.writer());
  ASSERT_FALSE(openErr) << openErr.text();
  sink.logger->write("only here");
  sink.close();
  std::smatch m;
  // regex_match has to cover the whole text, so a second line or a missing line feed fails.
  ASSERT_TRUE(std::regex_match(err.text, m, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} only here\n)")));
}

TEST(LogSinkTest, AfterCloseLinesReachStderrOnly) {
  test::TempDir dir;
  std::string path = dir.sub("shim.log");
  FakeStderr err;
  auto [sink, openErr] = newLogger(path, err.writer());
  ASSERT_FALSE(openErr) << openErr.text();
  sink.logger->write("before");
  sink.close();
  // The logger stays usable after close: this line adds to err.text but no longer to the file.
  sink.logger->write("after");
  EXPECT_EQ(lines(test::readAll(path)).size(), 1u);
  EXPECT_EQ(lines(err.text).size(), 2u);
}

TEST(LogSinkTest, ConcurrentLinesStayWhole) {
  test::TempDir dir;
  std::string path = dir.sub("shim.log");
  FakeStderr err;
  auto [sink, openErr] = newLogger(path, err.writer());
  ASSERT_FALSE(openErr) << openErr.text();
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The init-capture gives the structured binding sink a name of its own, as not every compiler
    // lets a lambda capture such a binding directly. The thread number t is copied because the
    // loop goes on changing it.
    threads.emplace_back([&, &shared = sink, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths run from 0 to 980 and start again: i = 49 gives 980 x's, i = 50 gives none. The
        // reader can thus work out the length from the id.
        shared.logger->printf("t%d-%d %s", t, i, std::string(static_cast<size_t>(i % 50) * 20, 'x'));
      }
    });
  }
  // All writers must be done before close, and before err.text is read without its lock.
  for (auto& th : threads) th.join();
  sink.close();

  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const std::string& text : {test::readAll(path), err.text}) {
    std::set<std::string> seen;
    for (const std::string& line : lines(text)) {
      // The stamp takes 19 characters and the space after it one, so a longer line is needed for
      // substr(20) to hold anything.
      ASSERT_GT(line.size(), 20u);
      ASSERT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line.substr(0, 80);
      // "tT-I " and then exactly (I % 50) * 20 x's: a line cut or mixed
      // with another does not match.
      std::string rest = line.substr(20);
      size_t space = rest.find(' ');
      ASSERT_NE(space, std::string::npos) << rest.substr(0, 80);
      std::string id = rest.substr(0, space);
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(id.c_str(), "t%d-%d", &t, &i), 2) << id;
      EXPECT_EQ(rest.substr(space + 1), std::string(static_cast<size_t>(i % 50) * 20, 'x')) << id;
      seen.insert(id);
    }
    // The set counts distinct ids, so 8 * 200 = 1600 of them means that no line was lost.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  }
}

}  // namespace
}  // namespace pw
