/*
 * Checks how cached web content is typed, written to disk and read back. storeTo keeps the content
 * type in a ".meta" companion beside the body, and readCached joins the two again; the type comes
 * from the upstream's text or, when that is blank, from the file name. The tests compare bytes on
 * disk as well as returned values, and one follows the renames inside a store to see what a reader
 * would find in between.
 */
#include "cache/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crash_point.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

using test::TempDir;

TEST(ContentTypeTest, ByExtension) {
  struct Row {
    std::string name;
    std::string type;
  };
  // What follows the last dot of the file name decides, with letter case ignored: "/x.js.map" ends
  // in ".map" and is not taken for a script. A name that is nothing but an extension, "/.json",
  // still counts. The dots in "release.1" and "v1.2" belong to directories and give no type.
  const std::vector<Row> rows = {
      {"/js/app.js", "text/javascript; charset=utf-8"},
      {"/js/App.JS", "text/javascript; charset=utf-8"},
      {"/m.mjs", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/index.html", "text/html; charset=utf-8"},
      {"/old.HTM", "text/html; charset=utf-8"},
      {"/version.json", "application/json; charset=utf-8"},
      {"/.json", "application/json; charset=utf-8"},
      {"/README.md", "text/plain; charset=utf-8"},
      {"/notes.txt", "text/plain; charset=utf-8"},
      {"/publish.xml", "text/xml; charset=utf-8"},
      {"/logo.svg", "image/svg+xml"},
      {"/logo.png", "image/png"},
      {"/photo.jpg", "image/jpeg"},
      {"/photo.jpeg", "image/jpeg"},
      {"/favicon.ico", "image/x-icon"},
      {"C:\\cache\\live\\js\\app.js", "text/javascript; charset=utf-8"},
      {"/LICENSE", "application/octet-stream"},
      {"/release.1/readme", "application/octet-stream"},
      {"C:\\cache\\v1.2\\readme", "application/octet-stream"},
      {"/a.tar.gz", "application/octet-stream"},
      {"/x.", "application/octet-stream"},
      {"/x.js.map", "application/octet-stream"},
      {"/x.jsx", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Row& row : rows) EXPECT_EQ(contentType(row.name), row.type) << row.name;
}

// A content directory "live" under a cache root in a temporary folder.
class StoreTest : public testing::Test {
 protected:
  std::string live() const { return fs::join({tmp_.path(), "live"}); }
  std::string file(const std::string& relative) const { return fs::join({live(), relative}); }
  std::vector<std::string> namesIn(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::listDir(dir).first) out.push_back(e.name);
    return out;
  }

  // gtest builds a new fixture object for each test, so files stored by one test cannot show up in
  // another.
  TempDir tmp_;
};

// The directory counts as inside itself, and ".." is resolved before comparing: "live/js/../x" is
// "live/x". Whole path components must match, or "live2" would pass as it begins with "live".
// Letter case matters here, unlike for extensions.
TEST_F(StoreTest, WithinLiveDirectory) {
  EXPECT_TRUE(within(live(), file("x")));
  EXPECT_TRUE(within(live(), live()));
  EXPECT_TRUE(within(live(), live() + fs::kSeparator + "js" + fs::kSeparator + ".." + fs::kSeparator + "x"));
  EXPECT_FALSE(within(live(), fs::join({tmp_.path(), "live2"})));
  EXPECT_FALSE(within(live(), fs::join({tmp_.path(), "live2", "x"})));
  EXPECT_FALSE(within(live(), fs::join({tmp_.path(), "LIVE", "x"})));
  EXPECT_FALSE(within(fs::join({tmp_.path(), "Live"}), file("x")));
}

TEST_F(StoreTest, StoresBodyAndCompanion) {
  // The length is given because the constructor would otherwise stop at the zero byte, after 6 of
  // the 11 bytes.
  const std::string body("\x89PNG\r\n\0body", 11);
  ASSERT_FALSE(storeTo(live(), "/img/logo.png", body, "image/png"));
  EXPECT_EQ(test::readAll(file("img/logo.png")), body);
  EXPECT_EQ(test::readAll(file("img/logo.png.meta")), "image/png");

  CachedFile cached = readCached(file("img/logo.png"));
  EXPECT_TRUE(cached.found);
  EXPECT_EQ(cached.data, body);
  EXPECT_EQ(cached.contentType, "image/png");
  EXPECT_EQ(namesIn(file("img")), (std::vector<std::string>{"logo.png", "logo.png.meta"}));
}

TEST_F(StoreTest, CompanionTextFromUpstreamOrFromName) {
  struct Row {
    std::string path;
    std::string ctype;
    std::string companion;
  };
  // Upstream text that is not blank is written as it came, outer spaces included; trimming is left
  // to readCached. Blank text is replaced by the type of the name, so a companion written here is
  // not empty.
  const std::vector<Row> rows = {
      {"/a.js", "", "text/javascript; charset=utf-8"},
      {"/b.js", " \t\r\n", "text/javascript; charset=utf-8"},
      {"/c.css", "\xE3\x80\x80", "text/css; charset=utf-8"},  // an ideographic space is blank too
      {"/d.html", "text/html ", "text/html "},
      {"/e.bin", " text/plain\n", " text/plain\n"},
      {"/LICENSE", "", "application/octet-stream"},
  };
  for (const Row& row : rows) {
    ASSERT_FALSE(storeTo(live(), row.path, "x", row.ctype)) << row.path;
    EXPECT_EQ(test::readAll(file(row.path.substr(1)) + ".meta"), row.companion) << row.path;
  }
}

TEST_F(StoreTest, RefusesPathsLeavingTheDirectory) {
  ASSERT_FALSE(fs::makeDirs(live(), 0755));
  // In "/js/../../x.js" the first ".." only cancels "js"; the second is the one that leaves the
  // directory.
  for (std::string path : {"/../live2/x.js", "/js/../../x.js", "/../x"}) {
    Error err = storeTo(live(), path, "x", "text/plain");
    EXPECT_TRUE(err.is(errIllegalPath)) << path << ": " << err.text();
    EXPECT_EQ(err.text(), "非法路径");
  }
  EXPECT_EQ(namesIn(tmp_.path()), std::vector<std::string>{"live"});
  EXPECT_TRUE(namesIn(live()).empty());
}

TEST_F(StoreTest, FailedBodyWriteLeavesNoCompanion) {
  // A directory where the file should go: the body's rename fails.
  ASSERT_FALSE(fs::makeDirs(file("taken.js"), 0755));
  Error err = storeTo(live(), "/taken.js", "x", "text/javascript");
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.is(errIllegalPath));
  // The companion is put in place before the body, so a store whose body fails has to leave none
  // behind.
  EXPECT_FALSE(test::exists(file("taken.js.meta")));
}

// A store cut short at any step (a crash) leaves no file that would be
// served: the companion goes first, the file last.
TEST_F(StoreTest, AStoreCutShortLeavesNothingToServe) {
  // Static because the hook is a lambda without captures and can reach no locals. They outlive one
  // run of the test, hence the reset below.
  static std::string full;
  static std::vector<bool> servable;  // at each rename of the store
  full = file("app.js");
  servable.clear();
  setCrashHook([](std::string_view name, std::string_view) {
    if (name == "atomic.renamed") servable.push_back(readCached(full).found);
  });
  Error err = storeTo(live(), "/app.js", "run()", "text/javascript");
  // Taken out before the first ASSERT: a failing ASSERT returns from the test and would leave the
  // hook set for later tests.
  setCrashHook(nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(servable, (std::vector<bool>{false, true})) << "the file is published last";
  EXPECT_EQ(readCached(full).contentType, "text/javascript");
}

TEST_F(StoreTest, ReadCachedContentTypes) {
  struct Row {
    std::string name;
    bool companion;
    std::string companionText;
    std::string type;
  };
  // A companion with text wins over the extension, once outer blanks are trimmed; these include
  // the no-break space (C2 A0) and the em space (E2 80 83). With a blank or absent companion the
  // name decides.
  const std::vector<Row> rows = {
      {"a.bin", true, " text/css\n", "text/css"},
      {"b.bin", true, "\xC2\xA0image/png\r\n\xE2\x80\x83", "image/png"},
      {"c.js", true, "", "text/javascript; charset=utf-8"},
      {"d.js", true, " \t\r\n", "text/javascript; charset=utf-8"},
      {"e.js", false, "", "text/javascript; charset=utf-8"},
      {"LICENSE", false, "", "application/octet-stream"},
      {"f.txt", true, "text/plain; charset=gbk", "text/plain; charset=gbk"},
  };
  for (const Row& row : rows) {
    test::writeAll(file(row.name), "bytes of " + row.name);
    if (row.companion) test::writeAll(file(row.name) + ".meta", row.companionText);
    CachedFile cached = readCached(file(row.name));
    EXPECT_TRUE(cached.found) << row.name;
    EXPECT_EQ(cached.data, "bytes of " + row.name);
    EXPECT_EQ(cached.contentType, row.type) << row.name;
  }
}

TEST_F(StoreTest, ReadCachedMissingOrUnreadable) {
  CachedFile missing = readCached(file("missing.js"));
  EXPECT_FALSE(missing.found);
  EXPECT_TRUE(missing.data.empty());
  // No type is derived for a missing file, although the name "missing.js" would give one.
  EXPECT_TRUE(missing.contentType.empty());

  // A companion without its file is still not cached; so is a directory.
  test::writeAll(file("orphan.js.meta"), "text/javascript");
  EXPECT_FALSE(readCached(file("orphan.js")).found);
  ASSERT_FALSE(fs::makeDirs(file("js"), 0755));
  EXPECT_FALSE(readCached(file("js")).found);
}

TEST_F(StoreTest, RequestPathsMapIntoTheDirectory) {
  EXPECT_EQ(contentFilePath(live(), "/index.html"), file("index.html"));
  EXPECT_EQ(contentFilePath(live(), "/js/app.js"), fs::join({live(), "js", "app.js"}));
  EXPECT_EQ(contentFilePath(live(), "/"), live());
  ASSERT_FALSE(storeTo(live(), "/js/app.js", "code", ""));
  CachedFile cached = readCached(contentFilePath(live(), "/js/app.js"));
  EXPECT_TRUE(cached.found);
  EXPECT_EQ(cached.data, "code");
  EXPECT_EQ(cached.contentType, "text/javascript; charset=utf-8");
}

}  // namespace
}  // namespace pw
