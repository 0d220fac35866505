/*
 * Runs a Shim against the fake upstream and checks what a version check reports, what it leaves on
 * disk and when it is refused. There are two ways in: sync() is the start-up check, which waits
 * its turn and starts no cooldown, and syncNow() is a client's check, which is refused while
 * another runs or its cooldown lasts. Both work on one SyncControl, whose end instants, busy state
 * and readiness gate are read through ShimTestAccess. The concurrency tests hold back an upstream
 * answer with a Gate, which stops a check at a known point.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/format.h"
#include "cache/shim.h"
#include "cache/sync_fixture.h"

namespace pw {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::SyncFixture;

// Nothing listens on port 1 of the loopback interface.
constexpr const char* kDeadUpstream = "http://127.0.0.1:1/wps";

// When the last plain and forced checks ended (the zero instant for never).
std::pair<Clock::time_point, Clock::time_point> endInstants(Shim& shim) {
  const SyncControl& control = ShimTestAccess::control(shim);
  return {control.lastEnd(false).value_or(Clock::time_point()), control.lastEnd(true).value_or(Clock::time_point())};
}

class SyncCheck : public SyncFixture {};

TEST_F(SyncCheck, UpdatesFromLiveThenFindsTheVersionCurrent) {
  // One entry is written without a leading slash and one with it; both are fetched and counted,
  // hence the 2 files below.
  publish("v1", {{"index.html", "<p>"}, {"/js/app.js", "js"}});
  auto shim = newShim();

  auto [result, err] = test::syncNow(*shim, Context::background(), false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.status, SyncStatus::updated);
  // The cache was empty, so there is no version to come from.
  EXPECT_EQ(result.fromVersion, "");
  EXPECT_EQ(result.version, "v1");
  EXPECT_FALSE(result.force);
  EXPECT_EQ(result.files, 2);
  EXPECT_GT(result.duration.count(), 0);
  EXPECT_EQ(shim->active(), std::make_pair(std::string("v1"), versionDir("v1")));
  EXPECT_EQ(current(), "v1\n");
  EXPECT_TRUE(ShimTestAccess::control(*shim).isReady());

  auto [again, againErr] = test::syncNow(*shim, Context::background(), false);
  ASSERT_FALSE(againErr) << againErr.text();
  EXPECT_EQ(again.status, SyncStatus::upToDate);
  EXPECT_EQ(again.fromVersion, "v1");
  EXPECT_EQ(again.version, "v1");
  EXPECT_EQ(again.files, 0);
  EXPECT_EQ(up.count("/wps/filelist.json"), 1u) << "an up-to-date check touches no file";
  // Each check asks for the version, also the one that finds nothing to do.
  EXPECT_EQ(up.count("/wps/version.json"), 2u);
}

TEST_F(SyncCheck, ForceAndMissingMarkerDownloadAgain) {
  struct Case {
    const char* name;
    bool force;
    const char* upstreamVersion;
    bool dropMarker;  // the active directory loses ".complete" after the start
    SyncStatus wantStatus;
  };
  // Only a forced check that finds the same version counts as reDownloaded. A forced move to
  // another version and the repair of an incomplete copy are both reported as updated.
  const Case cases[] = {
      {"forced, same version", true, "v1", false, SyncStatus::reDownloaded},
      {"forced, other version", true, "v2", false, SyncStatus::updated},
      {"not forced, active copy incomplete", false, "v1", true, SyncStatus::updated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own cache root, or it would find the versions that the case before had
    // installed.
    freshCache(c.name);
    installVersion("v1", "old");
    publish(c.upstreamVersion, {{"app.js", "new"}});
    // Made after installVersion(), so that it starts out with v1 active.
    auto shim = newShim();
    ASSERT_EQ(shim->active().first, "v1");
    // The marker is removed only now that v1 is active: the check itself must notice that the copy
    // is incomplete, although the version names agree.
    if (c.dropMarker) {
      ASSERT_FALSE(fs::remove(fs::join({versionDir("v1"), ".complete"})));
    }

    auto [result, err] = test::syncNow(*shim, Context::background(), c.force);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(result.status, c.wantStatus);
    EXPECT_EQ(result.fromVersion, "v1");
    EXPECT_EQ(result.version, c.upstreamVersion);
    EXPECT_EQ(result.force, c.force);
    EXPECT_EQ(result.files, 1);
    EXPECT_EQ(shim->active(), std::make_pair(std::string(c.upstreamVersion), versionDir(c.upstreamVersion)));
    // The installed file held "old", so "new" proves a real download even where the version stayed
    // the same.
    EXPECT_EQ(test::readAll(fs::join({versionDir(c.upstreamVersion), "app.js"})), "new");
    EXPECT_EQ(current(), std::string(c.upstreamVersion) + "\n");
  }
}

// With no active version there is nothing to download again, so a forced check reports updated
// here and not reDownloaded.
TEST_F(SyncCheck, ForcedCheckFromLiveIsAnUpdate) {
  publish("v1", {{"app.js", "x"}});
  auto shim = newShim();
  auto [result, err] = test::syncNow(*shim, Context::background(), true);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.status, SyncStatus::updated);
  EXPECT_TRUE(result.force);
}

// Every failure of a check: its exact text, its kind, and that nothing moved.
TEST_F(SyncCheck, FailuresAreReportedAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(test::FakeUpstream&)> setup;
    std::string wantText;
  };
  // The returned closure runs later, from the case table, when the argument is gone; it therefore
  // captures `body` by copy.
  auto version = [](std::string body) {
    return [body](test::FakeUpstream& u) { u.route("/wps/version.json", FakeResponse{.body = body}); };
  };
  // Serves a valid version name as well, so that the check gets past version.json and fails on the
  // list or on a file in it.
  auto list = [](std::string body) {
    return [body](test::FakeUpstream& u) {
      u.route("/wps/version.json", FakeResponse{.body = R"({"version":"v1"})"});
      u.route("/wps/filelist.json", FakeResponse{.body = body});
    };
  };
  const std::string v65(65, 'v');
  // Cases stop at different stages: at the answer for version.json, at the version name in it, at
  // the file list, or at a single file. The last stage reports paths with a leading slash, so the
  // entry "a.js" appears as "/a.js".
  const Case cases[] = {
      {"version.json status",
       [](test::FakeUpstream& u) { u.route("/wps/version.json", FakeResponse{.status = 500, .body = "x"}); },
       "上游不可用: version.json 状态 500"},
      {"version.json missing", [](test::FakeUpstream&) {}, "上游不可用: version.json 状态 404"},
      {"number as version", version(R"({"version":1})"),
       "上游不可用: 解析 version.json：json: cannot unmarshal number into the version name (a string)"},
      {"malformed", version("{"), "上游不可用: 解析 version.json：unexpected end of JSON input"},
      {"member missing", version(R"({"name":"v1"})"), "上游不可用: 非法版本号 \"\""},
      {"null document", version("null"), "上游不可用: 非法版本号 \"\""},
      {"dot dot", version(R"({"version":".."})"), "上游不可用: 非法版本号 \"..\""},
      {"slash", version(R"({"version":"a/b"})"), "上游不可用: 非法版本号 \"a/b\""},
      {"leading space", version(R"({"version":" v1"})"), "上游不可用: 非法版本号 \" v1\""},
      {"control character", version(R"({"version":"v\n1"})"), "上游不可用: 非法版本号 \"v\\n1\""},
      {"65 characters", version(R"({"version":")" + v65 + R"("})"), "上游不可用: 非法版本号 \"" + v65 + "\""},
      // Names that Windows opens as another directory ("x." as "x") or as a
      // device, on every platform.
      {"trailing dot", version(R"({"version":"x."})"), "上游不可用: 非法版本号 \"x.\""},
      {"device", version(R"({"version":"CON"})"), "上游不可用: 非法版本号 \"CON\""},
      {"device with extension", version(R"({"version":"nul.txt"})"), "上游不可用: 非法版本号 \"nul.txt\""},
      {"file list status",
       [](test::FakeUpstream& u) {
         u.route("/wps/version.json", FakeResponse{.body = R"({"version":"v1"})"});
         u.route("/wps/filelist.json", FakeResponse{.status = 403});
       },
       "上游不可用: filelist.json 状态 403"},
      {"file list unreadable", list(R"({"files":[]})"),
       "上游不可用: 解析 filelist.json：json: cannot unmarshal object into the file list (an array of strings)"},
      {"file answered 404", list(R"(["a.js"])"),
       "上游不可用: 预取 1 个文件失败（示例 [/a.js（status=404 err=<nil>）]），保留旧缓存"},
      {"illegal entry", list(R"(["a/../b"])"), "上游不可用: 预取 1 个文件失败（示例 [/a/../b（非法路径）]），保留旧缓存"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCache(c.name);
    // All cases share one upstream, so the routes of the case before have to go. The "version.json
    // missing" case sets up nothing and gets its 404 only because of this.
    up.removeRoute("/wps/version.json");
    up.removeRoute("/wps/filelist.json");
    // Gives the failing check an active version to keep; the end of the loop verifies that v0, its
    // file and current.txt are untouched.
    installVersion("v0");
    c.setup(up);
    auto shim = newShim();

    auto [result, err] = test::syncNow(*shim, Context::background(), false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.wantText);
    EXPECT_TRUE(err.is(errUpstream));
    // The log says it as well: IT reads why a desktop does not update there.
    ASSERT_FALSE(logger.lines().empty());
    EXPECT_EQ(logger.lines().back(), std::string("请求的版本校验失败（继续使用本地缓存）：") + c.wantText);
    EXPECT_TRUE(ShimTestAccess::control(*shim).isReady()) << "a failed first check opens the gate";
    EXPECT_EQ(shim->active(), std::make_pair(std::string("v0"), versionDir("v0")));
    EXPECT_EQ(current(), "v0\n");
    EXPECT_EQ(test::readAll(fs::join({versionDir("v0"), "app.js"})), "old");
    // Neither the working directory nor a finished one may remain, also in the cases that got as
    // far as fetching files.
    EXPECT_FALSE(test::exists(versionDir("v1.tmp")));
    EXPECT_FALSE(test::exists(versionDir("v1")));
  }
}

TEST_F(SyncCheck, UnreachableUpstreamAtStartUpStillOpensTheGate) {
  installVersion("v0");
  Shim shim(kDeadUpstream, cache, &logger, test::noCooldowns());
  EXPECT_FALSE(ShimTestAccess::control(shim).isReady());

  Error err = shim.sync(Context::background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(errUpstream));
  // What follows the prefix is the connection error, whose wording can differ between platforms,
  // so only its presence is checked.
  EXPECT_TRUE(err.text().starts_with("上游不可用: 拉取 version.json：")) << err.text();
  EXPECT_GT(err.text().size(), std::string("上游不可用: 拉取 version.json：").size()) << "the cause is given";
  EXPECT_TRUE(ShimTestAccess::control(shim).isReady());
  EXPECT_EQ(shim.active().first, "v0");
  EXPECT_FALSE(ShimTestAccess::control(shim).syncing());
  EXPECT_EQ(endInstants(shim), std::make_pair(Clock::time_point(), Clock::time_point()))
      << "the start-up check records no end instant";
}

TEST_F(SyncCheck, VersionCheckIsBoundedToFiveSeconds) {
  // This gate is never opened, so the answer never arrives and only the check's own time limit can
  // end it.
  auto never = std::make_shared<Gate>();
  up.route("/wps/version.json", FakeResponse{.body = R"({"version":"v1"})", .hold = never});
  auto shim = newShim();
  auto start = Clock::now();
  Error err = shim->sync(Context::background());
  auto took = Clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(errUpstream));
  EXPECT_TRUE(err.text().starts_with("上游不可用: 拉取 version.json：")) << err.text();
  // The limit is the 5 s; the client's timer counts in whole milliseconds
  // from its own start, so it may end a moment before 5 s of ours.
  EXPECT_GE(took, 5s - 50ms);
  // A loose upper bound, three times the limit, so that a busy machine does not fail the test.
  EXPECT_LT(took, 15s);
}

class CooldownCheck : public SyncFixture {
 protected:
  // An empty file list is a valid release: checks succeed without downloading a file, which leaves
  // the cooldown as the only thing that matters.
  void SetUp() override { publish("v1", {}); }
};

TEST_F(CooldownCheck, RefusesUntilTheFullCooldownHasPassed) {
  struct Case {
    std::chrono::milliseconds ago;
    bool refused;
    const char* wantText;
  };
  // The message gives the rest of the 3 s rounded to whole seconds: 2200 ms ago leaves 800 ms,
  // shown as 1, and 2700 ms ago leaves 300 ms, shown as 0. Time that passes before the check only
  // adds to `ago`, so the 3000 ms row cannot fall short.
  const Case cases[] = {
      // Wide of the half-second boundary, so a slow machine keeps the texts.
      {2200ms, true, "操作过于频繁，请 1 秒后重试"},
      {2700ms, true, "操作过于频繁，请 0 秒后重试"},
      {3000ms, false, ""},
      {60000ms, false, ""},
  };
  ShimTimings timings;  // plain 3 s, forced 15 s
  auto shim = newShim(timings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ago.count());
    Clock::time_point ended = Clock::now() - c.ago;
    // Sets the end instant directly instead of sleeping. It also replaces what the row before left
    // behind, without which the 60000 ms row would run into the cooldown of the check just made.
    ShimTestAccess::control(*shim).recordEnd(false, ended);
    auto [result, err] = test::syncNow(*shim, Context::background(), false);
    if (!c.refused) {
      EXPECT_FALSE(err) << err.text();
      // A check that ran records its own end, later than the one planted above.
      EXPECT_GT(endInstants(*shim).first, ended);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.wantText);
    const CooldownError* cooldown = err.as<CooldownError>();
    ASSERT_NE(cooldown, nullptr);
    // The wait is measured slightly after `ended` was computed, so it can only be shorter than
    // this; 250 ms is the allowance for that. For 2200 ms it must be above 550 ms and at most 800
    // ms.
    auto expected = std::chrono::nanoseconds(3s - c.ago);
    EXPECT_LE(cooldown->wait(), expected);
    EXPECT_GT(cooldown->wait(), expected - 250ms);
    EXPECT_EQ(result.fromVersion, "");
    EXPECT_EQ(result.version, "");
    EXPECT_EQ(endInstants(*shim).first, ended) << "a refusal records nothing";
    EXPECT_TRUE(logger.lines().empty()) << "a refused request is no failed check";
  }
  // Two of the four rows were let through; the refused ones never reached the upstream.
  EXPECT_EQ(up.count("/wps/version.json"), 2u);
}

TEST_F(CooldownCheck, PlainAndForcedCooldownsAreIndependent) {
  ShimTimings timings;
  auto shim = newShim(timings);
  // The first check of a process is never refused.
  ASSERT_FALSE(test::syncNow(*shim, Context::background(), false).second);
  // A forced check right after a plain one runs, and the other way round.
  auto [forced, forcedErr] = test::syncNow(*shim, Context::background(), true);
  ASSERT_FALSE(forcedErr) << forcedErr.text();
  // v1 is already active from the plain check, so the forced one fetches the same version again.
  EXPECT_EQ(forced.status, SyncStatus::reDownloaded);

  Error plainAgain = test::syncNow(*shim, Context::background(), false).second;
  ASSERT_TRUE(plainAgain.as<CooldownError>()) << plainAgain.text();
  Error forcedAgain = test::syncNow(*shim, Context::background(), true).second;
  const CooldownError* cooldown = forcedAgain.as<CooldownError>();
  ASSERT_NE(cooldown, nullptr) << forcedAgain.text();
  EXPECT_GT(cooldown->wait(), 10s) << "the forced cooldown is its own, 15 s";
  EXPECT_LE(cooldown->wait(), 15s);

  // Moves the plain end back by its full 3 s while the forced cooldown still has most of its 15 s
  // to go.
  ShimTestAccess::control(*shim).recordEnd(false, Clock::now() - 3s);
  EXPECT_FALSE(test::syncNow(*shim, Context::background(), false).second) << "plain check not held by the forced one";
}

TEST_F(CooldownCheck, FailedCheckStillStartsItsCooldown) {
  ShimTimings timings;
  Shim shim(kDeadUpstream, cache, &logger, timings);
  Error first = test::syncNow(shim, Context::background(), false).second;
  ASSERT_TRUE(first.is(errUpstream)) << first.text();
  EXPECT_NE(endInstants(shim).first, Clock::time_point());
  // The refusal comes before the upstream is asked, so the error changes its kind from errUpstream
  // to CooldownError.
  Error retry = test::syncNow(shim, Context::background(), false).second;
  EXPECT_TRUE(retry.as<CooldownError>()) << retry.text();
  EXPECT_FALSE(retry.is(errUpstream));
}

TEST_F(CooldownCheck, ZeroOrNegativeCooldownNeverRefuses) {
  for (auto cooldown : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5s)}) {
    ShimTimings timings;
    timings.checkCooldown = cooldown;
    timings.forceCooldown = cooldown;
    auto shim = newShim(timings);
    // Each kind runs twice in a row: the first check of a Shim is never refused, so only the
    // second shows that the cooldown is off.
    for (bool force : {false, false, true, true}) {
      Error err = test::syncNow(*shim, Context::background(), force).second;
      EXPECT_FALSE(err) << cooldown.count() << " " << err.text();
    }
  }
}

class ConcurrencySync : public SyncFixture {};

TEST_F(ConcurrencySync, CheckWhileAnotherRunsIsBusy) {
  auto release = std::make_shared<Gate>();
  publish("v1", {{"app.js", "x"}});
  // Replaces the route that publish() made with the same body held back, so that the start-up
  // check stops in its version request.
  up.route("/wps/version.json", FakeResponse{.body = R"({"version":"v1"})", .hold = release});
  ShimTimings timings;  // real cooldowns: the start-up check must not start one
  auto shim = newShim(timings);

  // `startUp` is declared after `shim` on purpose: the future of std::async waits in its
  // destructor, so the Shim outlives the thread that uses it by reference.
  auto startUp = std::async(std::launch::async, [&] { return shim->sync(Context::background()); });
  // Once the request has arrived, the start-up check certainly has its turn. Looking at syncing()
  // earlier would race with the new thread.
  ASSERT_TRUE(up.waitForRequests("/wps/version.json", 1));
  EXPECT_TRUE(ShimTestAccess::control(*shim).syncing());
  EXPECT_FALSE(ShimTestAccess::control(*shim).isReady()) << "the gate opens only when the first check ends";
  // Both kinds are turned away as busy, and without a result. Neither refusal may record an end
  // instant, as the comparison after the loop shows.
  for (bool force : {false, true}) {
    auto [result, err] = test::syncNow(*shim, Context::background(), force);
    EXPECT_TRUE(err.is(errSyncBusy)) << err.text();
    EXPECT_EQ(err.text(), "同步进行中");
    EXPECT_EQ(result.version, "");
  }
  EXPECT_EQ(endInstants(*shim), std::make_pair(Clock::time_point(), Clock::time_point()));

  release->open();
  // The limited wait reports a stuck check as a failure of this line, where get() alone would just
  // block.
  ASSERT_EQ(startUp.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(startUp.get());
  EXPECT_TRUE(ShimTestAccess::control(*shim).isReady());
  EXPECT_FALSE(ShimTestAccess::control(*shim).syncing());
  EXPECT_EQ(shim->active().first, "v1");
  // The first SyncNow after the start-up check is not held by a cooldown.
  auto [result, err] = test::syncNow(*shim, Context::background(), false);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(result.status, SyncStatus::upToDate);
}

TEST_F(ConcurrencySync, StartUpCheckWithExpiredContextFailsOnceItHasTheLock) {
  auto release = std::make_shared<Gate>();
  publish("v1", {});
  up.route("/wps/version.json", FakeResponse{.body = R"({"version":"v1"})", .hold = release});
  auto shim = newShim();

  // The client's check takes the turn first and is held in its version request, so the start-up
  // check has something to wait for.
  auto manual = std::async(std::launch::async, [&] { return test::syncNow(*shim, Context::background(), false); });
  ASSERT_TRUE(up.waitForRequests("/wps/version.json", 1));
  ScopedContext expired = withCancel(Context::background());
  // Cancelled before the start-up check begins: were the context looked at before the wait for the
  // turn, that check would fail at once.
  expired.cancel();
  auto startUp = std::async(std::launch::async, [&] { return shim->sync(expired); });
  // The start-up check waits for its turn instead of refusing.
  EXPECT_EQ(startUp.wait_for(0s), std::future_status::timeout);
  // Lets the client's check finish. It has a context of its own, so it succeeds, and only then
  // does the start-up check go ahead.
  release->open();

  ASSERT_EQ(manual.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(manual.get().second);
  ASSERT_EQ(startUp.wait_for(20s), std::future_status::ready);
  // A cancellation met in the version check is reported as an upstream failure, unlike one that
  // interrupts a client's download, which gives errCanceled.
  Error err = startUp.get();
  EXPECT_TRUE(err.is(errUpstream)) << err.text();
  EXPECT_TRUE(err.text().starts_with("上游不可用: 拉取 version.json：")) << err.text();
}

TEST_F(ConcurrencySync, StartUpDownloadOutlivesTheCallersContext) {
  auto release = std::make_shared<Gate>();
  publish("v1", {{"a.js", "a"}, {"slow.js", "s"}});
  // Only this file is held back, so the download starts normally and then cannot finish.
  up.route("/wps/slow.js", FakeResponse{.body = "s", .hold = release});
  auto shim = newShim();

  ScopedContext caller = withCancel(Context::background());
  auto startUp = std::async(std::launch::async, [&] { return shim->sync(caller); });
  // A request for slow.js means that version.json and the list have been read, so the cancel below
  // falls into the download.
  ASSERT_TRUE(up.waitForRequests("/wps/slow.js", 1));
  caller.cancel();  // bounds the version check only
  release->open();
  ASSERT_EQ(startUp.wait_for(20s), std::future_status::ready);
  Error err = startUp.get();
  // The file arrived after the cancel, so success and the switch to v1 show that the download does
  // not depend on the caller's context.
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(shim->active().first, "v1");
}

TEST_F(ConcurrencySync, ManualDownloadEndsWithTheCallersContext) {
  auto release = std::make_shared<Gate>();
  installVersion("v0");
  publish("v1", {{"a.js", "a"}, {"slow.js", "s"}});
  up.route("/wps/slow.js", FakeResponse{.body = "s", .hold = release});
  auto shim = newShim();

  ScopedContext caller = withCancel(Context::background());
  auto manual = std::async(std::launch::async, [&] { return test::syncNow(*shim, caller, false); });
  ASSERT_TRUE(up.waitForRequests("/wps/slow.js", 1));
  caller.cancel();
  // The gate is still closed, so nothing but the cancelled context can have ended the download.
  ASSERT_EQ(manual.wait_for(20s), std::future_status::ready);
  Error err = manual.get().second;
  EXPECT_TRUE(err.is(errCanceled)) << err.text();
  EXPECT_FALSE(err.is(errUpstream)) << "failures caused by the cancellation are not reported";
  EXPECT_EQ(shim->active().first, "v0");
  // The partly filled directory is removed with the cancelled download, and v0 stays active.
  EXPECT_FALSE(test::exists(versionDir("v1.tmp")));
  EXPECT_NE(endInstants(*shim).first, Clock::time_point()) << "a cancelled check still ends";
  // Opened only at the end: earlier, the download could have completed and hidden a cancel that
  // had no effect.
  release->open();
}

}  // namespace
}  // namespace pw
