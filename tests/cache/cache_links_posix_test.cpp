// No link out of the cache: a symbolic link where a cached file should be
// is a fault. It is never served (the bytes it names never reach a client),
// never written through, and the file is fetched again, with or without a
// release manifest.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "cache/layout.h"
#include "cache/shim.h"
#include "cache/sync_fixture.h"
#include "support/shim_access.h"
#include "support/test_release.h"

namespace pw {
namespace {

using test::FakeResponse;
using test::TestRelease;
using Answer = FileAnswer::Kind;

class CacheLinks : public test::SyncFixture {
 protected:
  // Whatever the upstream offers now, switched to and the Shim gone.
  void syncedOnce() {
    auto shim = newShim();
    EXPECT_FALSE(test::syncNow(*shim, Context::background(), false).second);
  }
  // The file `name` of `dir` replaced by a link to a file outside the cache.
  void linkOut(const std::string& dir, const std::string& name) {
    const std::string file = fs::join({dir, name});
    std::filesystem::remove(file);
    std::filesystem::create_symlink(outside, file);
  }

  const std::string outside = root.sub("outside-secret.js");
};

TEST_F(CacheLinks, ALinkInAFilesPlaceIsNeverServedNorWrittenThrough) {
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // the content directory that holds app.js
    Answer want;
  };
  const TestRelease a{.version = "A", .files = {{"index.html", "<p>A"}, {"app.js", "a();"}}};
  const Case cases[] = {
      {"a version of a plain server, without a manifest",
       [&] {
         publish("A", {{"index.html", "<p>A"}, {"app.js", "a();"}});
         syncedOnce();
         return versionDir("A");
       },
       Answer::upstream},
      {"a version with a manifest",
       [&] {
         publishRelease(a);
         syncedOnce();
         return versionDir("A");
       },
       Answer::miss},
      {"a file stored into live",
       [&] {
         up.route("/wps/app.js", FakeResponse{.body = "a();"});
         {
           auto shim = newShim();
           ShimTestAccess::openReady(*shim);
           EXPECT_EQ(test::serveNow(*shim, "/app.js").kind, Answer::miss);
         }
         return at("live");
       },
       Answer::miss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCache(c.name);
    test::writeAll(outside, "secret();");
    const std::string dir = c.prepare();
    ASSERT_EQ(test::readAll(fs::join({dir, "app.js"})), "a();");
    linkOut(dir, "app.js");
    linkOut(dir, "app.js.meta");
    {
      auto shim = newShim();
      ShimTestAccess::openReady(*shim);
      // Asked again: what was stored is held, what was not is fetched again.
      for (Answer want : {c.want, c.want == Answer::miss ? Answer::hit : c.want}) {
        FileAnswer answer = test::serveNow(*shim, "/app.js");
        EXPECT_EQ(answer.kind, want);
        EXPECT_EQ(test::bodyOf(answer), "a();");
      }
    }  // every store the Shim started has ended
    EXPECT_EQ(test::readAll(outside), "secret();");
    const std::string file = fs::join({dir, "app.js"});
    if (c.want == Answer::miss) {
      EXPECT_FALSE(fs::isLink(file)) << "a store replaces the link";
      EXPECT_EQ(test::readAll(file), "a();");
    }
  }
}

// A folder of a version replaced by a link out of the cache: nothing is read
// from where it leads, nor stored there.
TEST_F(CacheLinks, AFolderReplacedByALinkLeadsNowhere) {
  publish("A", {{"index.html", "<p>A"}, {"js/app.js", "a();"}});
  up.route("/wps/js/new.js", FakeResponse{.body = "n();"});
  syncedOnce();
  const std::string elsewhere = root.sub("elsewhere");
  test::writeAll(fs::join({elsewhere, "app.js"}), "secret();");
  std::filesystem::remove_all(fs::join({versionDir("A"), "js"}));
  std::filesystem::create_directory_symlink(elsewhere, fs::join({versionDir("A"), "js"}));
  {
    auto shim = newShim();
    ShimTestAccess::openReady(*shim);
    FileAnswer listed = test::serveNow(*shim, "/js/app.js");
    EXPECT_EQ(listed.kind, Answer::upstream);
    EXPECT_EQ(test::bodyOf(listed), "a();");
    FileAnswer unlisted = test::serveNow(*shim, "/js/new.js");
    EXPECT_EQ(unlisted.kind, Answer::miss);
    EXPECT_EQ(test::bodyOf(unlisted), "n();");
  }  // every store the Shim started has ended
  EXPECT_EQ(test::listDir(elsewhere), std::vector<std::string>{"app.js"});
  EXPECT_EQ(test::readAll(fs::join({elsewhere, "app.js"})), "secret();");
  const std::vector<std::string> lines = logger.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("路径中有符号链接") != std::string::npos; }))
      << "the store refused, and said why";
}

// The cache's records of its own are not read through a link either.
TEST_F(CacheLinks, ARecordInTheSequenceFilesPlaceIsNoRecord) {
  const Layout layout(cache);
  ASSERT_FALSE(layout.recordSequence(7));
  EXPECT_EQ(layout.recordedSequence(), 7u);
  test::writeAll(outside, "99\n");
  std::filesystem::remove(layout.sequenceRecord());
  std::filesystem::create_symlink(outside, layout.sequenceRecord());
  EXPECT_EQ(layout.recordedSequence(), 0u);
  ASSERT_FALSE(layout.recordSequence(8));
  EXPECT_EQ(test::readAll(outside), "99\n");
  EXPECT_EQ(layout.recordedSequence(), 8u);
}

}  // namespace
}  // namespace pw
