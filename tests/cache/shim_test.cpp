/*
 * Checks what a Shim settles in its constructor, before any request: which version is active,
 * which directory it serves from, and how the upstream address is stored. The main test builds a
 * small cache on disk for each case, constructs a Shim on it and compares active() with the
 * expected pair. A recorded version is used only if its name is acceptable and its marker is a
 * file; otherwise the pair is an empty version and the "live" directory.
 */
#include "cache/shim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

namespace stdfs = std::filesystem;

// What a start finds in the cache: "current.txt" (none when absent) and a
// preparation of the tree.
struct LoadCase {
  const char* name;
  // No value means the file is not written at all, which is a different case from an empty file.
  std::optional<std::string> currentTxt;
  // Runs after current.txt is written and before the Shim is constructed, so the constructor sees
  // both.
  std::function<void(const test::TempDir&)> prepare;
  std::string wantVersion;  // "" means the service starts on "live"
};

// The marker alone is enough here: loading the active version does not look at the other files of
// the directory.
void completeVersion(const test::TempDir& root, const std::string& name) {
  test::writeAll(root.sub("versions/" + name + "/.complete"), "ok\n");
}

// A complete version under a name that only POSIX can make a directory of.
void completeOnPosix([[maybe_unused]] const test::TempDir& root, [[maybe_unused]] const std::string& name) {
#ifndef _WIN32
  completeVersion(root, name);
#endif
}

TEST(ShimLoadActive, PicksTheRecordedCompleteVersionOrLive) {
  // The two names stand on either side of the length limit: 64 bytes are accepted, 65 are not,
  // although both directories are complete.
  const std::string v64(64, 'a');
  const std::string v65(65, 'b');
  // For most refused names the marker is planted just where the joined path would find it, for
  // example versions/.complete for ".". The refusal must therefore come from the name and not from
  // a missing file. White space around the name is dropped, including the Unicode kinds, but
  // inside it is an error.
  const LoadCase cases[] = {
      {"no current.txt", std::nullopt, [](auto& r) { completeVersion(r, "v1"); }, ""},
      {"plain name", "v1", [](auto& r) { completeVersion(r, "v1"); }, "v1"},
      {"CRLF after the name", "v1\r\n", [](auto& r) { completeVersion(r, "v1"); }, "v1"},
      {"Unicode white space around", "\xE3\x80\x80\xC2\xA0 v1\t\xE2\x80\xA8\n",
       [](auto& r) { completeVersion(r, "v1"); }, "v1"},
      {"all name characters", "Az09._-", [](auto& r) { completeVersion(r, "Az09._-"); }, "Az09._-"},
      {"64 bytes", v64, [&](auto& r) { completeVersion(r, v64); }, v64},
      {"65 bytes", v65, [&](auto& r) { completeVersion(r, v65); }, ""},
      {"empty", "", [](auto&) {}, ""},
      {"white space only", " \r\n\t", [](auto&) {}, ""},
      // "." and ".." would name "versions" and the root themselves.
      {"dot", ".", [](auto& r) { test::writeAll(r.sub("versions/.complete"), "ok\n"); }, ""},
      {"dot dot", "..", [](auto& r) { test::writeAll(r.sub(".complete"), "ok\n"); }, ""},
      {"slash inside", "a/b", [](auto& r) { completeVersion(r, "a/b"); }, ""},
      {"backslash inside", "a\\b", [](auto& r) { completeVersion(r, "a\\b"); }, ""},
      {"space inside", "a b", [](auto& r) { completeVersion(r, "a b"); }, ""},
      {"non-ASCII letter", "v\xC3\xA9", [](auto& r) { completeVersion(r, "v\xC3\xA9"); }, ""},
      {"version directory missing", "v1", [](auto&) {}, ""},
      {"marker missing", "v1", [](auto& r) { test::writeAll(r.sub("versions/v1/index.html"), "x"); }, ""},
      {"marker is a directory", "v1",
       [](auto& r) { stdfs::create_directories(r.sub("versions/v1/.complete")); }, ""},
      {"empty marker", "v1", [](auto& r) { test::writeAll(r.sub("versions/v1/.complete"), ""); }, "v1"},
      {"other version complete", "v2", [](auto& r) { completeVersion(r, "v1"); }, ""},
      // Names that Windows reads as another name ("x." opens "x") or as a
      // device, refused on every platform.
      {"trailing dot", "x.", [](auto& r) { completeVersion(r, "x"); }, ""},
      {"device", "CON", [](auto& r) { completeOnPosix(r, "CON"); }, ""},
      {"device with extension", "nul.txt", [](auto& r) { completeOnPosix(r, "nul.txt"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    if (c.currentTxt) test::writeAll(root.sub("current.txt"), *c.currentTxt);
    c.prepare(root);

    // The address is never contacted in this test, and the null logger shows that a Shim can be
    // made without one.
    Shim shim("http://127.0.0.1:1", root.path(), nullptr);
    auto [version, dir] = shim.active();
    EXPECT_EQ(version, c.wantVersion);
    std::string wantDir = c.wantVersion.empty() ? fs::join({root.path(), "live"})
                                                : fs::join({root.path(), "versions", c.wantVersion});
    EXPECT_EQ(dir, wantDir);
    // "live" is made at every start, also when a version becomes active.
    EXPECT_TRUE(stdfs::is_directory(root.sub("live")));
  }
}

TEST(ShimLoadActive, MakesLiveWithMissingParents) {
  test::TempDir tmp;
  std::string root = tmp.sub("not/yet/there");
  Shim shim("http://127.0.0.1:1", root, nullptr);
  EXPECT_EQ(shim.active(), std::make_pair(std::string(), fs::join({root, "live"})));
  EXPECT_TRUE(stdfs::is_directory(tmp.sub("not/yet/there/live")));
}

// The constructor must not throw when "live" cannot be made. The path is still reported, although
// no such directory exists.
TEST(ShimLoadActive, UnusableCacheRootStillNamesLive) {
  test::TempDir tmp;
  test::writeAll(tmp.sub("file"), "x");
  std::string root = tmp.sub("file");  // a file: nothing can be made below it
  Shim shim("http://127.0.0.1:1", root, nullptr);
  EXPECT_EQ(shim.active(), std::make_pair(std::string(), fs::join({root, "live"})));
}

// Slashes are dropped from the end alone: "/a//b/" becomes "/a//b" with the inner pair kept, and
// "///" leaves nothing.
TEST(ShimConstruction, UpstreamLosesEveryTrailingSlash) {
  struct Case {
    const char* given;
    const char* want;
  };
  const Case cases[] = {
      {"https://addin.example/wps", "https://addin.example/wps"},
      {"https://addin.example/wps/", "https://addin.example/wps"},
      {"https://addin.example/wps///", "https://addin.example/wps"},
      {"http://127.0.0.1:8080/a//b/", "http://127.0.0.1:8080/a//b"},
      {"///", ""},
      {"", ""},
  };
  // One directory serves all cases, since the comparisons are on strings and not on what is in the
  // cache.
  test::TempDir root;
  for (const auto& c : cases) {
    Shim shim(c.given, root.path() + "/", nullptr);
    EXPECT_EQ(shim.upstream(), c.want) << c.given;
    EXPECT_EQ(shim.cacheRoot(), root.path() + "/") << "the cache root is kept as given";
  }
}

}  // namespace
}  // namespace pw
