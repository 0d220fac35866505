#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "cache/shim.h"
#include "cache/sync_fixture.h"

namespace pw {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

namespace stdfs = std::filesystem;

// Lists one level only, directories included. The names are sorted because a directory iterator
// gives them in no fixed order.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Counts matches that do not overlap, as the search goes on behind each match: "aa" is found twice
// in "aaaa". The part must not be empty, or the search would stay where it is.
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class Prefetch : public test::SyncFixture {};

TEST_F(Prefetch, StoresEveryEntryMarksAndSwitches) {
  // Both spellings of one path are fetched, stored and counted.
  publish("v1", {{"index.html", "<html>"}, {"js/app.js", "one"}, {"/js/app.js", "two"}});
  auto shim = newShim();

  auto [files, err] = test::prefetch(*shim, Context::background(), "v1", false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(files, 3);
  EXPECT_EQ(up.count("/wps/js/app.js"), 2u);
  EXPECT_EQ(test::readAll(fs::join({versionDir("v1"), "js", "app.js"})), "two");
  EXPECT_EQ(test::readAll(fs::join({versionDir("v1"), "js", "app.js.meta"})), "text/javascript");
  EXPECT_EQ(test::readAll(fs::join({versionDir("v1"), ".complete"})), "ok\n");
  EXPECT_EQ(current(), "v1\n");
  EXPECT_EQ(shim->active(), std::make_pair(std::string("v1"), versionDir("v1")));
  // The swap renames the staging directory, so nothing is left under its old name.
  EXPECT_FALSE(test::exists(versionDir("v1.tmp")));
  EXPECT_EQ(logger.lines(), std::vector<std::string>{"缓存已切换到版本 v1（3 个文件）"});
  EXPECT_FALSE(ShimTestAccess::control(*shim).isReady()) << "only a version check opens the gate";

  // A restarted service picks the recorded version.
  auto restarted = newShim();
  EXPECT_EQ(restarted->active(), std::make_pair(std::string("v1"), versionDir("v1")));
}

// A list entry is a plain name, not a piece of a URL, so it is escaped for the request and kept as
// it stands on the disk. Its "%" goes out as "%25", which turns "%2e%2e" into "%252e%252e"; sent
// unescaped, it could be read as ".." and lead out of the base. An unescaped "#" would cut the
// path off as a fragment.
TEST_F(Prefetch, EntriesAreFetchedUnderExactlyTheirNames) {
  routeVersion(R"({"version":"v1"})");
  routeList(R"(["%2e%2e/x.js", "a#b.js", "100%.js", "sp ace/\u4e2d.js"])");
  // This route answers, so a request that left the base would succeed; the count of zero at the
  // end is what rules it out.
  up.route("/x.js", FakeResponse{.body = "outside the base"});
  up.route("/wps/%252e%252e/x.js", FakeResponse{.body = "dots"});
  up.route("/wps/a%23b.js", FakeResponse{.body = "hash"});
  up.route("/wps/100%25.js", FakeResponse{.body = "percent"});
  up.route("/wps/sp%20ace/%E4%B8%AD.js", FakeResponse{.body = "space"});
  auto shim = newShim();

  auto [files, err] = test::prefetch(*shim, Context::background(), "v1", false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(files, 4);
  EXPECT_EQ(test::readAll(fs::join({versionDir("v1"), "%2e%2e", "x.js"})), "dots");
  EXPECT_EQ(test::readAll(fs::join({versionDir("v1"), "a#b.js"})), "hash");
  EXPECT_EQ(test::readAll(fs::join({versionDir("v1"), "100%.js"})), "percent");
  EXPECT_EQ(test::readAll(fs::join({versionDir("v1"), "sp ace", "\xE4\xB8\xAD.js"})), "space");
  EXPECT_EQ(up.count("/x.js"), 0u);
}

TEST_F(Prefetch, EmptyOrNullListSwitchesToAnEmptyVersion) {
  for (const char* list : {"[]", "null"}) {
    SCOPED_TRACE(list);
    // Each round needs a cache of its own: with v1 already active and complete, the second
    // prefetch would return before reading its list.
    freshCache(list);
    routeList(list);
    auto shim = newShim();
    auto [files, err] = test::prefetch(*shim, Context::background(), "v1", false);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(files, 0);
    EXPECT_EQ(entriesOf(versionDir("v1")), (std::vector<std::string>{".complete", ".files..json"}));
    EXPECT_EQ(shim->active().first, "v1");
    EXPECT_EQ(logger.lines().back(), "缓存已切换到版本 v1（0 个文件）");
  }
}

// Whether to download is the check's decision: the active complete version
// is up to date there and no file is fetched (its list only, once, for a
// version that an earlier build switched in without a record of its files).
TEST_F(Prefetch, ActiveCompleteVersionNeedsNothingUnlessForced) {
  installVersion("v1");
  publish("v1", {{"app.js", "new"}});
  auto shim = newShim();
  for (size_t lists : {1u, 1u}) {
    auto [result, err] = test::syncNow(*shim, Context::background(), false);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(result.status, SyncStatus::upToDate);
    EXPECT_EQ(result.files, 0);
    EXPECT_EQ(up.count("/wps/filelist.json"), lists);
  }
  EXPECT_EQ(up.count("/wps/app.js"), 0u);
  EXPECT_EQ(test::readAll(fs::join({versionDir("v1"), "app.js"})), "old");
}

TEST_F(Prefetch, ForcedRedownloadReplacesTheActiveDirectory) {
  installVersion("v1", "old");
  // The record is read as v1 despite its CR LF. The forced run must write it again although the
  // name stays the same, which the plain "\n" at the end of the test shows.
  test::writeAll(at("current.txt"), "v1\r\n");
  // The new list does not name this file. It goes because the directory is replaced as a whole and
  // not merged with the new one.
  test::writeAll(fs::join({versionDir("v1"), "stale.js"}), "gone after the swap");
  publish("v1", {{"app.js", "new"}});
  auto shim = newShim();

  auto [files, err] = test::prefetch(*shim, Context::background(), "v1", true);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(files, 1);
  EXPECT_EQ(shim->active(), std::make_pair(std::string("v1"), versionDir("v1")));
  EXPECT_EQ(test::readAll(fs::join({versionDir("v1"), "app.js"})), "new");
  EXPECT_FALSE(test::exists(fs::join({versionDir("v1"), "stale.js"})));
  EXPECT_FALSE(test::exists(versionDir("v1.old")));
  EXPECT_EQ(current(), "v1\n") << "recorded again";
}

// The check that switched removes what is of no further use, once.
TEST_F(Prefetch, TheSwitchingCheckKeepsOnlyTheNewVersionAndPlainFiles) {
  installVersion("v1");
  publish("v2", {{"app.js", "new"}});
  auto shim = newShim();
  // Left by other runs after this one started.
  test::writeAll(fs::join({versionDir("old"), "a.js"}), "x");
  test::writeAll(fs::join({versionDir("v2.old"), "a.js"}), "x");
  test::writeAll(fs::join({versionDir("V2"), "a.js"}), "x");  // letter case counts
  test::writeAll(fs::join({versionDir("other.tmp"), ".complete"}), "x");
  test::writeAll(fs::join({versionDir("note.txt")}), "x");
  test::writeAll(at("live/kept.js"), "x");
  test::writeAll(at("live/js/.tmp..17"), "");
  test::writeAll(at("live/.tmp-keep.js"), "an add-in file, not a temporary one");
  test::writeAll(at(".tmp..42"), "");

  auto [result, err] = test::syncNow(*shim, Context::background(), false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.status, SyncStatus::updated);
  EXPECT_EQ(entriesOf(at("versions")), (std::vector<std::string>{"note.txt", "v2"}));
  EXPECT_EQ(test::listTree(at("live")), (std::vector<std::string>{".tmp-keep.js", "js", "kept.js"}))
      << "live is not a version";
  EXPECT_FALSE(test::exists(at(".tmp..42")));
}

// "a/../b" is refused although it would resolve to a path inside the base: a ".." part is enough.
// In the error an entry gets a leading slash only if it has none, so ".." is shown as "/.." and
// "//x" stays as it is.
TEST_F(Prefetch, IllegalEntriesAreRefusedWithoutARequest) {
  installVersion("v0");
  routeList(R"(["..","a/../b","//x"])");
  auto shim = newShim();
  auto [files, err] = test::prefetch(*shim, Context::background(), "v1", false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(errUpstream));
  const std::string text = err.text();
  EXPECT_TRUE(text.starts_with("上游不可用: 预取 3 个文件失败（示例 [")) << text;
  EXPECT_TRUE(text.ends_with("]），保留旧缓存")) << text;
  // The workers may record these in any order, so each sample is looked for on its own instead of
  // comparing the whole text.
  for (const char* part : {"/..（非法路径）", "/a/../b（非法路径）", "//x（非法路径）"}) {
    EXPECT_EQ(countOf(text, part), 1u) << part << " in " << text;
  }
  EXPECT_EQ(up.totalRequests(), 1u) << "only the list was fetched";
  EXPECT_EQ(shim->active().first, "v0");
}

// Names that Windows would open as a device or a stream are refused alike.
TEST_F(Prefetch, WindowsDeviceAndStreamNamesAreRefusedWithoutARequest) {
  installVersion("v0");
  // The rule looks at every part of the path and ignores the extension: "con.js" fails by its
  // stem, "js/aux/x.js" by a directory in the middle and "index.html:x" by its colon.
  routeList(R"(["con.js","js/aux/x.js","index.html:x"])");
  auto shim = newShim();
  auto [files, err] = test::prefetch(*shim, Context::background(), "v1", false);
  ASSERT_TRUE(err);
  const std::string text = err.text();
  EXPECT_TRUE(text.starts_with("上游不可用: 预取 3 个文件失败（示例 [")) << text;
  for (const char* part : {"/con.js（非法路径）", "/js/aux/x.js（非法路径）", "/index.html:x（非法路径）"}) {
    EXPECT_EQ(countOf(text, part), 1u) << part << " in " << text;
  }
  EXPECT_EQ(up.totalRequests(), 1u) << "only the list was fetched";
  EXPECT_EQ(shim->active().first, "v0");
}

TEST_F(Prefetch, FailureOfAStoreIsNotAnUpstreamFailure) {
  installVersion("v0");
  // "/a" as a file and "/a/b" below it cannot both be stored, whichever
  // worker comes first; "/missing.js" is answered 404.
  publish("v1", {{"a", "file"}, {"a/b", "below"}});
  // Takes the place of the list from publish() to add a name that has no route.
  routeList(R"(["a","a/b","missing.js"])");
  auto shim = newShim();

  auto [files, err] = test::prefetch(*shim, Context::background(), "v1", false);
  ASSERT_TRUE(err);
  // One failed store among the failures is enough to make the whole error a local one, even though
  // the other failure is a 404 from upstream.
  EXPECT_FALSE(err.is(errUpstream));
  const std::string text = err.text();
  EXPECT_TRUE(text.starts_with("预取 2 个文件失败（示例 [")) << text;
  EXPECT_EQ(countOf(text, "/missing.js（status=404 err=<nil>）"), 1u) << text;
  // Exactly one of the pair fails. If "a" is stored first, no directory of that name can be made
  // for "a/b"; if "a/b" is first, the file "a" cannot replace the directory. With the 404 that
  // makes two failures.
  EXPECT_EQ(countOf(text, "（写缓存 "), 1u) << text;
  EXPECT_EQ(shim->active().first, "v0");
  EXPECT_EQ(current(), "v0\n");
  EXPECT_FALSE(test::exists(versionDir("v1.tmp")));
  EXPECT_FALSE(test::exists(versionDir("v1")));
}

TEST_F(Prefetch, StagingThatCannotBeMadeIsAFileSystemError) {
  // The staging directory belongs below "versions", and no directory can be made below a plain
  // file.
  test::writeAll(at("versions"), "a file where the directory belongs");
  routeList("[]");
  auto shim = newShim();
  auto [files, err] = test::prefetch(*shim, Context::background(), "v1", false);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.is(errUpstream)) << err.text();
  EXPECT_NE(err.as<SystemError>(), nullptr) << err.text();
  EXPECT_EQ(shim->active().first, "");
}

TEST_F(Prefetch, UnwrittenRecordLeavesTheNewDirectoryButNotTheSwitch) {
  installVersion("v0");
  test::writeAll(fs::join({versionDir("old"), ".complete"}), "x");  // kept while "live" serves
  // The record has to go first so that its name can be taken by a directory. With a file inside,
  // that directory cannot be replaced when the new record is written.
  stdfs::remove(at("current.txt"));
  test::writeAll(at("current.txt/blocker"), "a directory cannot be replaced by a file");
  publish("v1", {{"app.js", "new"}});
  auto shim = newShim();
  ASSERT_EQ(shim->active().first, "");  // no readable record at the start

  auto [files, err] = test::prefetch(*shim, Context::background(), "v1", false);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.is(errUpstream)) << err.text();
  // The swap comes before the record and is not undone when the record fails, so a complete v1 is
  // on the disk without being active.
  EXPECT_EQ(test::readAll(fs::join({versionDir("v1"), ".complete"})), "ok\n") << "the swap stays done";
  EXPECT_EQ(shim->active().first, "") << "the version is not made active";
  EXPECT_TRUE(test::exists(versionDir("old"))) << "nothing is cleaned up";
  EXPECT_TRUE(logger.lines().empty());
}

// Five failures: the count and the first three in the order they were
// recorded. Every response is held and released one at a time. A worker
// starts its next request before it records the file it has just received,
// so the arrival of that request proves nothing; the arrival of the request
// after it does: the worker asks for a third file only once the second has
// arrived, and by then the first is recorded. Each of f1, f2 and f3 is
// therefore followed by two held files (s1 to s6) that its worker alone
// takes, and the next failure is released only once its second one is asked
// for.
TEST_F(Prefetch, FailureSummaryGivesTheFirstThreeInOrder) {
  installVersion("v0");
  const std::vector<std::string> order = {"f1", "f2", "f3", "f4", "s1", "s2", "s3", "s4", "s5", "s6", "f5"};
  std::map<std::string, std::shared_ptr<Gate>> gates;
  std::string list;
  for (const auto& name : order) {
    gates[name] = std::make_shared<Gate>();
    const bool fails = name.starts_with('f');
    up.route("/wps/" + name, FakeResponse{.status = fails ? 404 : 200, .body = fails ? "" : "ok", .hold = gates[name]});
    list += (list.empty() ? "[\"" : ",\"") + name + "\"";
  }
  routeList(list + "]");
  auto shim = newShim();

  auto done = std::async(std::launch::async, [&] { return test::prefetch(*shim, Context::background(), "v1", false); });
  // f1 to f4 occupy the four workers.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(up.waitForRequests("/wps/" + order[i], 1)) << order[i];
  // The one worker set free takes the next path of the list each time.
  const std::vector<std::array<std::string, 3>> steps = {{"f1", "s1", "s2"}, {"f2", "s3", "s4"}, {"f3", "s5", "s6"}};
  for (const auto& [failure, next, proof] : steps) {
    gates[failure]->open();
    ASSERT_TRUE(up.waitForRequests("/wps/" + next, 1)) << next;
    gates[next]->open();
    ASSERT_TRUE(up.waitForRequests("/wps/" + proof, 1)) << proof << ": " << failure << " is recorded by now";
  }
  for (const auto& [name, gate] : gates) gate->open();

  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto [files, err] = done.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(errUpstream));
  EXPECT_EQ(err.text(),
            "上游不可用: 预取 5 个文件失败（示例 [/f1（status=404 err=<nil>） /f2（status=404 err=<nil>） "
            "/f3（status=404 err=<nil>）]），保留旧缓存");
  EXPECT_EQ(shim->active().first, "v0");
}

TEST_F(Prefetch, DeadlineMidDownloadReturnsTheContextsError) {
  installVersion("v0");
  auto never = std::make_shared<Gate>();
  publish("v1", {{"a.js", "a"}, {"slow.js", "s"}, {"b.js", "b"}});
  // Nobody opens this gate, so the download can end only through the deadline.
  up.route("/wps/slow.js", FakeResponse{.body = "s", .hold = never});
  auto shim = newShim();

  // The second must be long enough for the list and the request for slow.js to get through, since
  // the test expects that request to have arrived.
  ScopedContext ctx = withTimeout(Context::background(), 1s);
  auto [files, err] = test::prefetch(*shim, ctx, "v1", false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(errDeadlineExceeded)) << err.text();
  // The context's error comes back alone, without the summary of failed files.
  EXPECT_EQ(err.text(), "context deadline exceeded");
  EXPECT_EQ(up.count("/wps/slow.js"), 1u);
  EXPECT_FALSE(test::exists(versionDir("v1.tmp")));
  EXPECT_FALSE(test::exists(versionDir("v1")));
  EXPECT_EQ(shim->active(), std::make_pair(std::string("v0"), versionDir("v0")));
  EXPECT_EQ(current(), "v0\n");
}

TEST(SwapDir, ReplacesOrPutsBack) {
  test::TempDir tmp;
  const std::string staging = tmp.sub("versions/v1.tmp");
  const std::string target = tmp.sub("versions/v1");

  // No directory yet: the staging directory takes the name.
  test::writeAll(staging + "/a", "1");
  // The arguments are the new directory, the name it takes, and the name under which the previous
  // directory is set aside until the swap is done.
  ASSERT_FALSE(swapDir(staging, target, target + ".old"));
  EXPECT_EQ(test::readAll(target + "/a"), "1");
  EXPECT_FALSE(test::exists(staging));

  // An existing directory and a leftover displaced copy are both replaced.
  test::writeAll(staging + "/a", "2");
  // A directory with a file in it cannot be renamed over, so this leftover has to be cleared
  // before the target can be set aside.
  test::writeAll(target + ".old/leftover", "x");
  ASSERT_FALSE(swapDir(staging, target, target + ".old"));
  EXPECT_EQ(test::readAll(target + "/a"), "2");
  EXPECT_FALSE(test::exists(target + ".old"));

  // The second rename fails: the previous directory is put back.
  Error err = swapDir(tmp.sub("versions/missing.tmp"), target, target + ".old");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("切换缓存目录：")) << err.text();
  EXPECT_NE(err.as<SystemError>(), nullptr);
  // The target was already set aside when the missing source was noticed. Its content "2" is back
  // because it was renamed again, which is also why no ".old" remains.
  EXPECT_EQ(test::readAll(target + "/a"), "2");
  EXPECT_FALSE(test::exists(target + ".old"));
}

class ConcurrencyPrefetch : public test::SyncFixture {};

// An on-demand store into the active directory holds off a swap of it, and no
// store is let in while the swap runs.
TEST_F(ConcurrencyPrefetch, SwapWaitsForStoresIntoTheDirectory) {
  installVersion("v1", "old");
  publish("v1", {{"app.js", "new"}});
  auto shim = newShim();
  const std::string dir = versionDir("v1");

  StorePermits& permits = ShimTestAccess::permits(*shim);
  // Taken before the prefetch starts, so the swap is sure to meet it, and held by pointer so that
  // reset() can give it back at a chosen moment.
  auto permit = std::make_unique<StorePermits::Permit>(permits.acquire(dir));
  ASSERT_TRUE(permit->allowed());
  auto done = std::async(std::launch::async, [&] { return test::prefetch(*shim, Context::background(), "v1", true); });

  // The swap has begun once new permits are refused.
  const auto giveUp = Clock::now() + 20s;
  // Each permit obtained here is a temporary and is given back at once, so the probing does not
  // itself hold off the swap. A refused acquire returns instead of waiting, which is what ends the
  // loop.
  while (permits.acquire(dir).allowed()) {
    ASSERT_LT(Clock::now(), giveUp) << "the swap never began";
    std::this_thread::yield();
  }
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(test::readAll(fs::join({dir, "app.js"})), "old") << "not swapped while a store is in progress";
  // The download is finished and marked before the swap waits, so stores are refused only around
  // the renames and not for the whole download.
  EXPECT_TRUE(test::exists(fs::join({versionDir("v1.tmp"), ".complete"})));

  permit.reset();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto [files, err] = done.get();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(test::readAll(fs::join({dir, "app.js"})), "new");
  EXPECT_TRUE(permits.acquire(dir).allowed()) << "stores are let in again after the swap";
}

}  // namespace
}  // namespace pw
