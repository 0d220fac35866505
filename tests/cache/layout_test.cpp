// The cache's names on disk: the version-name rule, the record of the active
// version, and the refusal of the cache's own directories behind a link.
#include "cache/layout.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "support/dir_link.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

TEST(SafeVer, AcceptsOnlyShortPlainNamesThatWindowsReadsAsThemselves) {
  struct Case {
    // A std::string and not a char pointer, so that the case with a NUL inside keeps all three
    // bytes; as a plain literal it would end at "a".
    std::string name;
    bool ok;
  };
  // Refused names have accepted neighbours that mark the limit: 64 characters pass and 65 do not,
  // "CON" is refused but "CONx" is not, "COM1" but not "COM10". "nul.txt" fails where "nul_1"
  // passes, because a dot ends the device name and an underscore does not.
  const Case cases[] = {
      {"1.2.6", true},        {"v2_beta-3", true},   {".hidden", true},       {"CONx", true},
      {"COM10", true},        {"nul_1", true},       {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},                 {"", false},             {".", false},
      {"..", false},          {"a/b", false},        {"a\\b", false},         {"a b", false},
      {" v1", false},         {"v1\n", false},       {"v\xC3\xA9", false},    {std::string("a\0b", 3), false},
      {"a:b", false},
      // Windows opens "x." as "x" and these as devices.
      {"x.", false},          {"...", false},        {"CON", false},          {"con", false},
      {"nul.txt", false},     {"COM1", false},       {"lpt9.js", false},      {"AUX.1.2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeVer(c.name), c.ok) << "\"" << c.name << "\"";
}

TEST(LayoutTest, NamesAndTheRecordOfTheActiveVersion) {
  test::TempDir root;
  Layout layout(root.path());
  EXPECT_EQ(layout.live(), fs::join({root.path(), "live"}));
  EXPECT_EQ(layout.versionDir("v1"), fs::join({root.path(), "versions", "v1"}));
  EXPECT_EQ(layout.stagingDir("v1"), fs::join({root.path(), "versions", "v1.tmp"}));
  EXPECT_EQ(layout.displacedDir("v1"), fs::join({root.path(), "versions", "v1.old"}));

  EXPECT_EQ(layout.recordedVersion(), "") << "no record";
  ASSERT_FALSE(layout.recordVersion("v1"));
  EXPECT_EQ(test::readAll(layout.record()), "v1\n");
  EXPECT_EQ(layout.recordedVersion(), "v1");
  // Blanks around the name are dropped on reading: space, tab and CR LF, and also the multi-byte
  // UTF-8 space in front of the second one.
  for (const char* content : {" v2\r\n", "\xE3\x80\x80v2\t"}) {
    test::writeAll(layout.record(), content);
    EXPECT_EQ(layout.recordedVersion(), "v2") << content;
  }
  // A record that fails the version-name rule reads like a missing one, so "..", for example,
  // never becomes a part of a directory path.
  for (const char* content : {"", "..", "a/b", "CON", "x."}) {
    test::writeAll(layout.record(), content);
    EXPECT_EQ(layout.recordedVersion(), "") << content;
  }

  const std::string dir = layout.versionDir("v1");
  ASSERT_FALSE(fs::makeDirs(dir, 0755));
  // Being there is not enough: only the marker file makes a version directory count as complete.
  EXPECT_FALSE(dirComplete(dir));
  ASSERT_FALSE(Layout::markComplete(dir));
  EXPECT_TRUE(dirComplete(dir));
  EXPECT_EQ(test::readAll(fs::join({dir, ".complete"})), "ok\n");
}

// The cache's own directories are refused behind a symbolic link: stores
// and the clean-up would reach another part of the disk through it.
TEST(LayoutTest, RefusesItsDirectoriesBehindALink) {
  test::TempDir root;
  const std::string elsewhere = root.sub("elsewhere");
  // With a "v1" behind the link, the version directory does exist when it is refused below, while
  // "v1.tmp" does not; both must be refused.
  ASSERT_FALSE(fs::makeDirs(fs::join({elsewhere, "v1"}), 0755));
  Layout layout(root.sub("cache"));
  ASSERT_FALSE(fs::makeDirs(layout.live(), 0755));
  EXPECT_FALSE(layout.refuseLinked(layout.live()));
  EXPECT_FALSE(layout.refuseLinked(layout.versionDir("v1"))) << "a missing directory is no link";

  std::string why;
  if (!test::makeDirectoryLink(elsewhere, layout.versions(), &why)) GTEST_SKIP() << why;
  // The error names the linked directory itself, even when the path asked about lies below it.
  for (const std::string& dir : {layout.versions(), layout.versionDir("v1"), layout.stagingDir("v1")}) {
    Error err = layout.refuseLinked(dir);
    EXPECT_EQ(err.text(), "缓存目录 " + layout.versions() + " 是符号链接，拒绝使用") << dir;
  }
  EXPECT_FALSE(layout.refuseLinked(layout.live()));
}

}  // namespace
}  // namespace pw
