// A complete version's directory only ever holds that version: a listed
// file that went missing is answered from the upstream without being stored
// (the upstream may already offer another version), and the next check
// repairs the version or replaces it. Only files known to be the version's
// are stored into it.
#include <gtest/gtest.h>

#include <string>

#include "cache/layout.h"
#include "cache/shim.h"
#include "cache/sync_outcome.h"
#include "cache/version_files.h"
#include "cache/sync_fixture.h"
#include "support/test_release.h"

namespace pw {
namespace {

using test::FakeResponse;
using test::TestRelease;
using Kind = FileAnswer::Kind;

class VersionHoldsItself : public test::SyncFixture {
 protected:
  // Version A of a plain server, switched to by this program.
  std::unique_ptr<Shim> switchedToA() {
    publish("A", {{"index.html", "<p>A"}, {"app.js", "a();"}});
    auto shim = newShim();
    EXPECT_FALSE(test::syncNow(*shim, Context::background(), false).second);
    EXPECT_EQ(shim->active().first, "A");
    return shim;
  }
  // Whatever the upstream offers now, switched to and the Shim gone.
  void syncedOnce() {
    auto shim = newShim();
    EXPECT_FALSE(test::syncNow(*shim, Context::background(), false).second);
  }
  std::string fileOfA(const std::string& name) const { return fs::join({versionDir("A"), name}); }
};

TEST_F(VersionHoldsItself, AListedFileGoneIsServedFromTheUpstreamAndNeverStored) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  const Case cases[] = {
      {"deleted", [](const std::string& file) { ASSERT_FALSE(fs::remove(file)); }},
      {"unreadable (a folder in its place)",
       [](const std::string& file) {
         ASSERT_FALSE(fs::remove(file));
         ASSERT_FALSE(fs::makeDirs(file, 0755));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCache(c.name);
    {
      auto shim = switchedToA();
      publish("B", {{"index.html", "<p>B"}, {"app.js", "b();"}});  // the upstream moved on
      c.damage(fileOfA("app.js"));

      FileAnswer answer = test::serveNow(*shim, "/app.js");
      EXPECT_EQ(answer.kind, Kind::upstream);
      EXPECT_EQ(test::bodyOf(answer), "b();");
    }  // every store the Shim started has ended
    EXPECT_NE(test::readAll(fileOfA("app.js")), "b();") << "B's file in A's directory";

    // Offline after a restart nothing of B is served as A's.
    {
      Shim offline("http://127.0.0.1:1/wps", cache, &logger, test::noCooldowns());
      ShimTestAccess::openReady(offline);  // as once its first check has failed
      EXPECT_EQ(test::serveNow(offline, "/app.js").kind, Kind::upstreamUnreachable);
      EXPECT_EQ(test::bodyOf(test::serveNow(offline, "/index.html")), "<p>A");
    }

    // The next check brings B whole, and the directory holds only B.
    auto shim = newShim();
    auto [result, err] = test::syncNow(*shim, Context::background(), false);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(result.status, SyncStatus::updated);
    EXPECT_EQ(test::listDir(at("versions")), std::vector<std::string>{"B"});
    EXPECT_EQ(test::bodyOf(test::serveNow(*shim, "/app.js")), "b();");
  }
}

TEST_F(VersionHoldsItself, TheNextCheckRepairsTheSameVersion) {
  auto shim = switchedToA();
  ASSERT_FALSE(fs::remove(fileOfA("app.js")));
  EXPECT_EQ(test::serveNow(*shim, "/app.js").kind, Kind::upstream);

  auto [result, err] = test::syncNow(*shim, Context::background(), false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.status, SyncStatus::updated) << "not up to date while a file is missing";
  EXPECT_EQ(test::readAll(fileOfA("app.js")), "a();");
  EXPECT_EQ(test::serveNow(*shim, "/app.js").kind, Kind::hit);
  auto [again, againErr] = test::syncNow(*shim, Context::background(), false);
  ASSERT_FALSE(againErr) << againErr.text();
  EXPECT_EQ(again.status, SyncStatus::upToDate);
}

// What a fill may store into a complete version.
TEST_F(VersionHoldsItself, OnlyFilesKnownToBeTheVersionsAreStored) {
  struct Case {
    const char* name;
    std::function<void()> prepare;  // makes version A active
    std::string path;
    std::string upstreamBody;
    Kind want;
    bool stored;
  };
  const TestRelease a{.version = "A", .files = {{"index.html", "<p>A"}, {"app.js", "a();"}}};
  const Case cases[] = {
      {"a path the plain list left out", [&] { switchedToA(); }, "/extra.js", "x", Kind::miss, true},
      {"a version made before versions kept their list",
       [&] { installVersion("A"); },
       "/extra.js", "x", Kind::miss, false},
      {"a listed file with the manifest's bytes",
       [&] {
         publishRelease(a);
         syncedOnce();
         ASSERT_FALSE(fs::remove(fileOfA("app.js")));
       },
       "/app.js", "a();", Kind::miss, true},
      {"a listed file with other bytes",
       [&] {
         publishRelease(a);
         syncedOnce();
         ASSERT_FALSE(fs::remove(fileOfA("app.js")));
       },
       "/app.js", "b();", Kind::upstream, false},
      {"a path the manifest does not list",
       [&] {
         publishRelease(a);
         syncedOnce();
       },
       "/extra.js", "x", Kind::miss, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCache(c.name);
    c.prepare();
    up.route("/wps" + c.path, FakeResponse{.body = c.upstreamBody});
    {
      auto shim = newShim();
      ShimTestAccess::openReady(*shim);
      FileAnswer answer = test::serveNow(*shim, c.path);
      EXPECT_EQ(answer.kind, c.want);
      EXPECT_EQ(test::bodyOf(answer), c.upstreamBody);
    }
    EXPECT_EQ(test::readAll(fileOfA(c.path.substr(1))) == c.upstreamBody, c.stored);
  }
}

// A version that an earlier build switched in has no record of its files,
// so its misses are not stored; after one check it has one, from what the
// upstream lists for that version or, when the upstream has moved on (and
// the download fails), from its files on disk, and misses are stored again.
TEST_F(VersionHoldsItself, AVersionOfAnEarlierBuildGetsItsRecordAtTheNextCheck) {
  struct Case {
    const char* name;
    std::function<void()> offer;
    bool fails;                       // the check ends with an error
    std::vector<std::string> listed;  // the record's paths
    std::string probe;                // a miss that the record lets be stored
  };
  const TestRelease a{.version = "A", .files = {{"app.js", "old"}, {"lib.js", "l();"}}};
  const Case cases[] = {
      {"the same version from a plain server", [&] { publish("A", {{"app.js", "old"}, {"lib.js", "l();"}}); }, false,
       {"/app.js", "/lib.js"}, "/extra.js"},
      // With a manifest only what it lists is stored: the file it lists
      // that the earlier build never fetched.
      {"the same version with a manifest", [&] { publishRelease(a); }, false, {"/app.js", "/lib.js"}, "/lib.js"},
      {"the upstream moved on, and the download failed",
       [&] {
         up.removeRoute("/wps/release.json");
         publish("B", {{"app.js", "b();"}});
         up.removeRoute("/wps/app.js");
       },
       true, {"/app.js"}, "/extra.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCache(c.name);
    installVersion("A");  // app.js and the marker, no record
    c.offer();
    up.route("/wps/extra.js", FakeResponse{.body = "x();"});
    const std::string probed = fileOfA(c.probe.substr(1));
    {
      auto shim = newShim();
      ShimTestAccess::openReady(*shim);
      EXPECT_EQ(test::serveNow(*shim, c.probe).kind, Kind::miss);
    }
    EXPECT_FALSE(test::exists(probed)) << "not stored before the check";

    auto shim = newShim();
    auto [result, err] = test::syncNow(*shim, Context::background(), false);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.text();
    if (!c.fails) {
      EXPECT_EQ(result.status, SyncStatus::upToDate);
    }
    EXPECT_EQ(shim->active().first, "A");
    const std::shared_ptr<const VersionFiles> record = VersionFiles::load(versionDir("A"));
    std::vector<std::string> listed;
    for (const ListedFile& f : record->listed()) listed.push_back(f.path);
    EXPECT_EQ(listed, c.listed);
    const std::string body = test::bodyOf(test::serveNow(*shim, c.probe));
    shim.reset();  // every store it started has ended
    EXPECT_EQ(test::readAll(probed), body) << "stored again";
    EXPECT_EQ(test::readAll(fileOfA("app.js")), "old");
  }
}

}  // namespace
}  // namespace pw
