// What a killed run leaves in the cache: an interrupted swap finished at the
// next start, and every leftover removed at the start and after each check.
#include "cache/recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/crash_point.h"
#include "cache/check_schedule.h"
#include "cache/shim.h"
#include "cache/sync_fixture.h"
#include "support/dir_link.h"
#include "support/shim_access.h"

namespace pw {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

class Recovery : public test::SyncFixture {
 protected:
  // A complete copy of "v1" at versions/<name> whose app.js holds `body`.
  void copyAt(const std::string& name, const std::string& body, bool complete = true) {
    test::writeAll(fs::join({versionDir(name), "app.js"}), body);
    if (complete) test::writeAll(fs::join({versionDir(name), ".complete"}), "ok\n");
  }
  // Runs the start-up check of `shim` (against an upstream that has no
  // version document) and waits for its end.
  void runStartupCheck(Shim& shim) {
    auto ended = std::make_shared<std::promise<Error>>();
    shim.startChecks(newTimerDriver(timers.get_executor()), [ended](Error err) { ended->set_value(err); });
    ASSERT_EQ(ended->get_future().wait_for(20s), std::future_status::ready);
  }

  boost::asio::io_context timers;  // never run: no periodic check fires; outlives the Shims
};

// Each copy's app.js holds the name of the directory it was first written to, so the content still
// tells which copy was taken after it has been renamed. With v1.old and v1.tmp both complete,
// versions/v1/app.js must read "v1.tmp".
TEST_F(Recovery, InterruptedSwapPutsTheNewerCompleteCopyBack) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, bool>> copies;  // versions/<name>, complete
    std::string served;                                 // "" : "live"
    std::string log;                                    // "" : none
  };
  // The cases fix the order of preference for a recorded v1: a complete v1 stays as it is, then a
  // complete v1.tmp is taken, then a complete v1.old. A v1 without its marker does not count and
  // has to make room for the copy put back.
  const std::vector<Case> cases = {
      // Between the two renames of a re-download: both copies complete.
      {"both copies", {{"v1.old", true}, {"v1.tmp", true}}, "v1.tmp", "已恢复中断的版本切换：版本 v1（取自 v1.tmp）"},
      {"moved aside only", {{"v1.old", true}}, "v1.old", "已恢复中断的版本切换：版本 v1（取自 v1.old）"},
      {"staged only", {{"v1.tmp", true}}, "v1.tmp", "已恢复中断的版本切换：版本 v1（取自 v1.tmp）"},
      // A store recreated the name between the renames.
      {"stray directory in the way", {{"v1", false}, {"v1.old", true}}, "v1.old",
       "已恢复中断的版本切换：版本 v1（取自 v1.old）"},
      {"nothing to do", {{"v1", true}, {"v1.tmp", true}}, "v1", ""},
      {"no complete copy", {{"v1.old", false}, {"v1.tmp", false}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The listing below is compared exactly, so a directory left from the case before would spoil
    // it.
    freshCache(c.label);
    test::writeAll(at("current.txt"), "v1\n");
    for (const auto& [name, complete] : c.copies) copyAt(name, name, complete);
    test::RecordingLogger log;
    // No check is run in this test: the swap must be finished by the time the constructor returns.
    // The shim gets a logger of its own so that the lines can be compared case by case.
    auto shim = std::make_unique<Shim>(base(), cache, &log, test::noCooldowns());

    if (c.served.empty()) {
      EXPECT_EQ(shim->active().first, "");
    } else {
      // The directory is compared as well as the version, since the copy has to end up under its
      // final name and not be served from v1.tmp or v1.old.
      EXPECT_EQ(shim->active(), std::make_pair(std::string("v1"), versionDir("v1")));
      EXPECT_EQ(test::readAll(fs::join({versionDir("v1"), "app.js"})), c.served);
    }
    EXPECT_EQ(log.lines(), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    // Whatever was not put back is of no further use.
    std::vector<std::string> left = test::listDir(at("versions"));
    EXPECT_EQ(left, c.served.empty() ? std::vector<std::string>{} : std::vector<std::string>{"v1"});
  }
}

// What other runs left goes at the start; the temporary files of stores
// into the active directory go with the start-up check, which runs while
// the service already answers.
TEST_F(Recovery, StartRemovesLeftoversButNotTheActiveVersion) {
  installVersion("v1");
  copyAt("v0", "older");
  copyAt("v2.tmp", "staged", false);
  test::writeAll(at(".tmp..1"), "");
  test::writeAll(at("live/a.js"), "kept");
  test::writeAll(at("live/js/.tmp..2"), "");
  test::writeAll(fs::join({versionDir("v1"), "js", ".tmp..3"}), "");
  test::writeAll(fs::join({versionDir("v1"), ".tmp-keep.js"}), "a listed file");
  test::writeAll(at("versions/note.txt"), "a plain file stays");
  auto shim = newShim();

  EXPECT_EQ(shim->active().first, "v1");
  const std::vector<std::string> kept = {"current.txt",         "live",
                                         "live/a.js",           "live/js",
                                         "versions",            "versions/note.txt",
                                         "versions/v1",         "versions/v1/.complete",
                                         "versions/v1/.tmp-keep.js", "versions/v1/app.js",
                                         "versions/v1/js"};
  std::vector<std::string> beforeCheck = kept;
  beforeCheck.push_back("versions/v1/js/.tmp..3");
  std::sort(beforeCheck.begin(), beforeCheck.end());
  EXPECT_EQ(test::listTree(cache), beforeCheck);
  EXPECT_TRUE(logger.lines().empty());
  runStartupCheck(*shim);
  EXPECT_EQ(test::listTree(cache), kept);
}

// While the start-up check removes the active directory's temporary files,
// no store into that directory may start: its own temporary file would go.
StorePermits* sweptPermits = nullptr;
std::string sweptDir;
std::optional<bool> storeAllowedDuringSweep;

TEST_F(Recovery, NoStoreIntoTheActiveDirectoryStartsWhileItsTemporaryFilesGo) {
  installVersion("v1");
  test::writeAll(fs::join({versionDir("v1"), "js", ".tmp..3"}), "");
  auto shim = newShim();
  sweptPermits = &ShimTestAccess::permits(*shim);
  sweptDir = versionDir("v1");
  setCrashHook([](std::string_view name, std::string_view detail) {
    if (name == "cleanup.removed" && detail.ends_with(".tmp..3")) {
      storeAllowedDuringSweep = sweptPermits->acquire(sweptDir).allowed();
    }
  });
  runStartupCheck(*shim);
  setCrashHook(nullptr);
  ASSERT_TRUE(storeAllowedDuringSweep.has_value()) << "the sweep removed the file";
  EXPECT_FALSE(*storeAllowedDuringSweep);
  EXPECT_TRUE(sweptPermits->acquire(sweptDir).allowed()) << "stores go on after it";
}

TEST_F(Recovery, TheStartUpCheckRemovesTheTemporaryFilesOfLiveWhileLiveServes) {
  test::writeAll(at("live/a.js"), "kept");
  test::writeAll(at("live/js/.tmp..2"), "");
  auto shim = newShim();
  ASSERT_EQ(shim->active().first, "");
  EXPECT_TRUE(test::exists(at("live/js/.tmp..2")));
  runStartupCheck(*shim);
  EXPECT_EQ(test::listTree(at("live")), (std::vector<std::string>{"a.js", "js"}));
}

// Without a current.txt no version becomes active, not even the complete v0. It is kept
// nevertheless, unlike in the test above where another version was active, and just the two
// unmarked directories go.
TEST_F(Recovery, LiveKeepsCompleteVersionsWhenNoneIsRecorded) {
  copyAt("v0", "complete");
  copyAt("v1", "partial", false);
  copyAt("v1.tmp", "staged", false);
  auto shim = newShim();
  EXPECT_EQ(shim->active().first, "");
  EXPECT_EQ(test::listDir(at("versions")), std::vector<std::string>{"v0"});
}

TEST_F(Recovery, EveryCheckRemovesLeftoversAlsoWhenUpToDate) {
  installVersion("v1");
  routeVersion(R"({"version":"v1"})");
  auto shim = newShim();
  copyAt("v0", "older");
  copyAt("v1.old", "aside");
  test::writeAll(at(".tmp..9"), "");

  auto [result, err] = test::syncNow(*shim, Context::background(), false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.status, SyncStatus::upToDate);
  EXPECT_EQ(test::listDir(at("versions")), std::vector<std::string>{"v1"});
  EXPECT_FALSE(test::exists(at(".tmp..9")));

  // A failed check too.
  copyAt("v0", "older");
  up.route("/wps/version.json", FakeResponse{.status = 503});
  EXPECT_TRUE(test::syncNow(*shim, Context::background(), false).second);
  EXPECT_EQ(test::listDir(at("versions")), std::vector<std::string>{"v1"});
}

// A listed file whose name begins like a temporary file's is the add-in's:
// it survives the clean-up of a restart and is served offline.
TEST_F(Recovery, AListedFileNamedLikeATemporaryOneSurvivesARestart) {
  publish("v1", {{"index.html", "<p>"}, {".tmp-keep.js", "kept()"}});
  {
    // The inner scope ends the first shim before the second one opens the same cache, as a restart
    // would.
    auto shim = newShim();
    ASSERT_FALSE(test::syncNow(*shim, Context::background(), false).second);
  }
  // No server is expected at this address, so the bytes have to come from what the first shim
  // stored.
  Shim offline("http://127.0.0.1:1/wps", cache, &logger, test::noCooldowns());
  ASSERT_EQ(offline.active().first, "v1");
  EXPECT_EQ(test::readAll(fs::join({versionDir("v1"), ".tmp-keep.js"})), "kept()");
  ShimTestAccess::openReady(offline);
  FileLookup lookup = offline.serve("/.tmp-keep.js");
  // The lookup is a variant, and the awaitable alternative is an answer still to be read. The
  // std::get below would throw on another alternative, hence ASSERT.
  ASSERT_TRUE(std::holds_alternative<boost::asio::awaitable<FileAnswer>>(lookup)) << "read from the disk";
  FileAnswer answer = test::runTask(std::get<boost::asio::awaitable<FileAnswer>>(std::move(lookup)));
  EXPECT_EQ(answer.kind, FileAnswer::Kind::hit);
  ASSERT_TRUE(answer.file);
  EXPECT_EQ(*answer.file->bytes, "kept()");
}

// A "versions" that is a symbolic link is neither written through nor
// cleaned through: the directories of its target stay as they are.
TEST_F(Recovery, ALinkedVersionsIsRefusedNotWrittenThrough) {
  const std::string elsewhere = root.sub("elsewhere");
  // "other" has no .complete marker, so it is the kind of directory the clean-up deletes below a
  // real "versions". A link that was followed would show as a loss here.
  test::writeAll(fs::join({elsewhere, "other", "data.txt"}), "not the cache's");
  freshCache("linked");
  ASSERT_FALSE(fs::makeDirs(cache, 0755));
  std::string why;
  if (!test::makeDirectoryLink(elsewhere, at("versions"), &why)) GTEST_SKIP() << why;
  publish("v1", {{"app.js", "new"}});

  auto shim = newShim();
  auto [result, err] = test::syncNow(*shim, Context::background(), false);
  ASSERT_TRUE(err);
  // A caller can tell a fault of the local cache from a failing upstream by this error, so the two
  // must not be mixed up.
  EXPECT_FALSE(err.is(errUpstream)) << "the cache's own fault";
  EXPECT_EQ(err.text(), "缓存目录 " + at("versions") + " 是符号链接，拒绝使用");
  EXPECT_EQ(test::listTree(elsewhere), (std::vector<std::string>{"other", "other/data.txt"}));
  EXPECT_EQ(shim->active().first, "");
  EXPECT_FALSE(test::exists(at("current.txt")));
}

// The marker comes only once every file is stored and flushed: while one
// download is held back, there is none, and the flush precedes it.
TEST_F(Recovery, MarkerOnlyAfterEveryFileIsStoredAndFlushed) {
  installVersion("v0");
  publish("v1", {{"a.js", "a"}, {"b.js", "b"}, {"c.js", "c"}, {"d/e.js", "e"}});
  auto held = std::make_shared<Gate>();
  up.route("/wps/c.js", FakeResponse{.body = "c", .hold = held});
  auto shim = newShim();

  // Static storage lets the hook use both names without a capture. The mutex is there because the
  // steps are reported from the threads that do the storing.
  static std::mutex mu;
  static std::vector<std::string>* steps = nullptr;
  std::vector<std::string> seen;
  steps = &seen;
  setCrashHook([](std::string_view name, std::string_view detail) {
    std::lock_guard lock(mu);
    // Each atomically written file reports its own steps; the test on the detail keeps those of
    // the marker and drops those of the four listed files.
    if (name == "prefetch.flushed" || detail.ends_with(".complete")) steps->push_back(std::string(name));
  });
  // The prefetch cannot end while c.js is held, so it runs on another thread and leaves this one
  // free to look at the staging directory and open the gate.
  auto done = std::async(std::launch::async, [&] { return test::prefetch(*shim, Context::background(), "v1", false); });

  ASSERT_TRUE(up.waitForRequests("/wps/c.js", 1));
  const std::string staging = versionDir("v1.tmp");
  const auto giveUp = Clock::now() + 20s;
  for (const char* stored : {"a.js", "b.js", "d/e.js"}) {
    while (!test::exists(fs::join({staging, stored}))) {
      ASSERT_LT(Clock::now(), giveUp) << stored << " never stored";
      std::this_thread::sleep_for(1ms);
    }
  }
  // Three of the four files are stored at this point and the fourth is still on its way, so
  // neither the marker nor the final directory may exist yet.
  EXPECT_FALSE(test::exists(fs::join({staging, ".complete"})));
  EXPECT_FALSE(test::exists(versionDir("v1")));

  held->open();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto [files, err] = done.get();
  setCrashHook(nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(files, 4);
  // The flush of the files comes before the first step of the marker. In the other order a power
  // cut could leave a marker on disk beside files whose bytes never got there.
  EXPECT_EQ(seen, (std::vector<std::string>{"prefetch.flushed", "atomic.written", "atomic.flushed",
                                            "atomic.renamed"}));
}

}  // namespace
}  // namespace pw
