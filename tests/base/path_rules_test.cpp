#include "base/path_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace pw {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

std::string fromSlashForTest(std::string s) {
  for (char& c : s) c = c == '/' ? '\\' : c;
  return s;
}

// The rows of a two-column conformance table: input TAB output, first line a
// header, nothing quoted or trimmed.
Rows readTable(const std::string& name) {
  std::ifstream in(std::string(PW_SHARED_DIR) + "/conformance/paths/" + name, std::ios::binary);
  Rows rows;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      ADD_FAILURE() << name << ": row without a tab: " << line;
      continue;
    }
    rows.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return rows;
}

TEST(PathCleanTest, WindowsRulesMatchTable) {
  Rows rows = readTable("windows_clean.tsv");
  ASSERT_EQ(rows.size(), 72u);
  for (const auto& [input, output] : rows) {
    EXPECT_EQ(cleanWindowsPath(input), output) << "input " << input;
    EXPECT_EQ(cleanWindowsPath(output), output) << "cleaning is idempotent for " << output;
  }
}

TEST(PathCleanTest, SlashRulesMatchTable) {
  Rows rows = readTable("slash_clean.tsv");
  ASSERT_EQ(rows.size(), 38u);
  for (const auto& [input, output] : rows) {
    EXPECT_EQ(cleanSlashPath(input), output) << "input " << input;
    EXPECT_EQ(cleanSlashPath(output), output) << "cleaning is idempotent for " << output;
  }
}

TEST(PathCleanTest, WindowsGuardsLookOnlyAtTheResult) {
  // Bytes of elements removed by ".." must not trigger the drive or device
  // guards: the results below are plain relative or rooted paths.
  const Rows rows = {
      {"q/../xyz:w/../a", "a"},
      {"/?" "?x/..", "\\"},  // split: "??/" would read as a trigraph
      {"/a/../??", "\\.\\??"},
      {"a\\b:\\..\\c", "a\\c"},
  };
  for (const auto& [input, output] : rows) EXPECT_EQ(cleanWindowsPath(input), output) << "input " << input;
}

TEST(PathCleanTest, DeviceVolumeAloneStaysAsItIs) {
  // Found by fuzzing: "\??\x" became "\??\x.", then "\??\x..".
  for (std::string path : {"\\??\\x", "\\??\\C:", "/?" "?/C:", "\\\\?\\C:", "\\\\.\\pipe"}) {
    std::string cleaned = cleanWindowsPath(path);
    EXPECT_EQ(cleaned, fromSlashForTest(path)) << path;
    EXPECT_EQ(cleanWindowsPath(cleaned), cleaned) << path;
  }
  EXPECT_TRUE(withinWindows("\\??\\C:", "\\??\\C:\\cache\\x"));
  EXPECT_EQ(cleanWindowsPath("c:"), "c:.");
}

TEST(PathCleanTest, RootedNameWithColonIsNoDrive) {
  // Found by fuzzing: "\..\:\." became "\:", which then read as a drive.
  const Rows rows = {{"\\..\\:\\.", "\\:"}, {"\\:", "\\:"}, {"/:/a/..", "\\:"}, {"\\:x\\.\\y", "\\:x\\y"}};
  for (const auto& [input, output] : rows) {
    EXPECT_EQ(cleanWindowsPath(input), output) << input;
    EXPECT_EQ(cleanWindowsPath(output), output) << output;
  }
  EXPECT_TRUE(withinWindows("\\:", "\\:\\x"));
}

TEST(PathJoinTest, WindowsRules) {
  struct Row {
    std::vector<std::string> elements;
    std::string joined;
  };
  const std::vector<Row> rows = {
      {{}, ""},
      {{"", ""}, ""},
      {{"directory", "file"}, "directory\\file"},
      {{"C:\\cache\\", "live"}, "C:\\cache\\live"},
      {{"C:\\cache", "", "live", "js\\app.js"}, "C:\\cache\\live\\js\\app.js"},
      {{"C:\\", "Windows"}, "C:\\Windows"},
      {{"C:", "a"}, "C:a"},
      {{"C:", "", "b"}, "C:b"},
      {{"C:", ""}, "C:."},
      {{"C:", "\\a"}, "C:\\a"},
      {{"", "KaViNorWPS", "cache"}, "KaViNorWPS\\cache"},
      {{"\\\\host\\share", "foo"}, "\\\\host\\share\\foo"},
      {{"//host/share", "foo/bar"}, "\\\\host\\share\\foo\\bar"},
      {{"\\", "a"}, "\\a"},
      {{"\\", "\\\\a\\b", "c"}, "\\a\\b\\c"},
      {{"\\\\", "a", "b"}, "\\\\a\\b"},
      {{"\\", "??\\a"}, "\\.\\??\\a"},
      {{"a:\\b\\c", "x\\..\\y:\\..\\..\\z"}, "a:\\b\\z"},
      {{"C:\\cache\\live", "..\\..\\x"}, "C:\\x"},
  };
  for (const Row& row : rows) {
    std::string got;
    switch (row.elements.size()) {
      case 0: got = joinWindowsPath({}); break;
      case 1: got = joinWindowsPath({row.elements[0]}); break;
      case 2: got = joinWindowsPath({row.elements[0], row.elements[1]}); break;
      case 3: got = joinWindowsPath({row.elements[0], row.elements[1], row.elements[2]}); break;
      default: got = joinWindowsPath({row.elements[0], row.elements[1], row.elements[2], row.elements[3]});
    }
    EXPECT_EQ(got, row.joined) << "elements " << testing::PrintToString(row.elements);
  }
}

TEST(PathJoinTest, SlashRules) {
  EXPECT_EQ(joinSlashPath({}), "");
  EXPECT_EQ(joinSlashPath({"", ""}), "");
  EXPECT_EQ(joinSlashPath({"", "KaViNorWPS", "shim.log"}), "KaViNorWPS/shim.log");
  EXPECT_EQ(joinSlashPath({"/cache/", "live", "", "js/app.js"}), "/cache/live/js/app.js");
  EXPECT_EQ(joinSlashPath({"/", "a"}), "/a");
  EXPECT_EQ(joinSlashPath({"/cache/live", "../../x"}), "/x");
}

TEST(PathDirTest, ParentByBothRules) {
  const Rows windows = {
      {"", "."},
      {"file", "."},
      {"c:", "c:."},
      {"c:\\a\\b", "c:\\a"},
      {"c:a\\b", "c:a"},
      {"c:\\file", "c:\\"},
      {"C:/cache/live/.tmp-1", "C:\\cache\\live"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\a", "\\\\host\\share\\"},
      {"\\\\host\\share\\a\\b", "\\\\host\\share\\a"},
  };
  for (const auto& [input, parent] : windows) EXPECT_EQ(dirWindowsPath(input), parent) << "input " << input;

  const Rows slash = {
      {"", "."},         {".", "."},       {"/.", "/"},          {"/", "/"},
      {"////", "/"},     {"/foo", "/"},    {"x/", "x"},          {"abc", "."},
      {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"/cache/live//x", "/cache/live"},
  };
  for (const auto& [input, parent] : slash) EXPECT_EQ(dirSlashPath(input), parent) << "input " << input;
}

TEST(WithinTest, WindowsRules) {
  struct Row {
    std::string base;
    std::string target;
    bool within;
  };
  const std::string live = "C:\\Users\\u\\AppData\\Local\\KaViNorWPS\\cache\\live";
  const std::vector<Row> rows = {
      {live, live + "\\x", true},
      {live, live, true},
      {live, live + "\\", true},
      {live + "\\", live + "\\js\\app.js", true},
      {live, "C:/Users/u/AppData/Local/KaViNorWPS/cache/live/js/app.js", true},
      {live, live + "\\js\\..\\index.html", true},
      {live, live + "2", false},
      {live, live + "2\\x", false},
      {live, live + "\\..\\live2\\x", false},
      {live, live + "\\..", false},
      {live, "C:\\Users\\u\\AppData\\Local\\KaViNorWPS\\cache\\LIVE\\x", false},
      {live, "c:\\Users\\u\\AppData\\Local\\KaViNorWPS\\cache\\live\\x", false},
      {"C:\\", "C:\\x", true},
      {"\\\\host\\share", "\\\\host\\share\\x", true},
      {"\\\\host\\share", "\\\\host\\sharex", false},
      {"live", "live\\x", true},
      {"live", "..\\live\\x", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(withinWindows(row.base, row.target), row.within) << row.base << " / " << row.target;
  }
}

TEST(WithinTest, SlashRules) {
  struct Row {
    std::string base;
    std::string target;
    bool within;
  };
  const std::vector<Row> rows = {
      {"/cache/live", "/cache/live/x", true},
      {"/cache/live", "/cache/live", true},
      {"/cache/live/", "/cache/live//js/app.js", true},
      {"/cache/live", "/cache/live2", false},
      {"/cache/live", "/cache/live/../live2/x", false},
      {"/cache/live", "/cache/Live/x", false},
      {"/cache/live", "/cache/live\\x", false},  // a backslash is part of a name here
      {"/", "/x", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(withinSlash(row.base, row.target), row.within) << row.base << " / " << row.target;
  }
}

TEST(SafePathTest, AcceptsOnlyCleanRootedPaths) {
  struct Row {
    std::string path;
    bool safe;
  };
  const std::vector<Row> rows = {
      {"/", true},
      {"/index.html", true},
      {"/assets/", true},
      {"/js/app.js", true},
      {"/.json", true},
      {"/a.b/c.d", true},
      {"", false},
      {"index.html", false},
      {"/a..b.js", false},
      {"/..", false},
      {"/a/../b", false},
      {"/a//b", false},
      {"/a/./b", false},
      {"/./a", false},
      {"/a/.", false},
      {"/a//", false},
      {"/a\\b", false},
      {"/a\\..\\b", false},
      {std::string("/a\0b", 4), false},
  };
  for (const Row& row : rows) EXPECT_EQ(safePath(row.path), row.safe) << testing::PrintToString(row.path);
}

TEST(WindowsNameTest, DevicesStreamsAndStrippedEndsAreUnsafe) {
  struct Row {
    std::string element;
    bool unsafe;
  };
  const std::vector<Row> rows = {
      // Devices, in any letter case and with any extension.
      {"CON", true},
      {"con", true},
      {"Prn", true},
      {"aux", true},
      {"NUL", true},
      {"nul.txt", true},
      {"nul.tar.gz", true},
      {"NUL .txt", true},  // Windows drops the spaces before the dot
      {"nul  .js", true},
      {"COM1", true},
      {"com9.log", true},
      {"COM0", true},
      {"lpt1", true},
      {"LPT9.js", true},
      {"COM\xC2\xB9", true},  // COM with a superscript one
      {"lpt\xC2\xB3.txt", true},
      {"CONIN$", true},
      {"conout$.x", true},
      // Streams and drives, characters Windows refuses, stripped ends.
      {"a:b", true},
      {"index.html:stream", true},
      {"c:", true},
      {"a<b", true},
      {"a>b", true},
      {"a\"b", true},
      {"a|b", true},
      {"a?b", true},
      {"a*b", true},
      {"tab\there", true},
      {"\x1F", true},
      {"a.", true},
      {"a ", true},
      {"app.js.", true},
      {"...", true},
      // Plain names that merely look alike.
      {"", false},
      {"a", false},
      {"console.js", false},
      {"connection", false},
      {"nul_", false},
      {"nulls.txt", false},
      {"com", false},
      {"COM10", false},
      {"LPTX", false},
      {"com1a.js", false},
      {"xcon", false},
      {" nul", false},  // a leading space is kept by Windows: not the device
      {".nul", false},
      {".json", false},
      {"my file.js", false},
      {"文件.js", false},
      {"CONIN", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isWindowsUnsafeName(row.element), row.unsafe) << testing::PrintToString(row.element);
  }
}

TEST(WindowsNameTest, AnyElementOfAPathCounts) {
  EXPECT_TRUE(hasWindowsUnsafeName("/js/con/app.js"));
  EXPECT_TRUE(hasWindowsUnsafeName("/js/aux.js"));
  EXPECT_TRUE(hasWindowsUnsafeName("js\\nul\\x"));
  EXPECT_TRUE(hasWindowsUnsafeName("/a./b"));
  EXPECT_TRUE(hasWindowsUnsafeName("/a/b:c"));
  EXPECT_FALSE(hasWindowsUnsafeName("/js/app.js"));
  EXPECT_FALSE(hasWindowsUnsafeName("/assets/"));
  EXPECT_FALSE(hasWindowsUnsafeName("/"));
  EXPECT_FALSE(hasWindowsUnsafeName(""));
}

// Request paths and file-list entries with such an element are refused like
// any other unsafe path.
TEST(SafePathTest, RefusesNamesWindowsWouldNotOpenAsFiles) {
  for (std::string path : {"/con", "/CON/index.html", "/js/nul.js", "/Aux.json", "/com1.txt", "/lpt9/", "/a:b.js",
                           "/index.html:x", "/a./b.js", "/js/app.js.", "/a /b", "/a?b", "/a*.js", "/a|b"}) {
    EXPECT_FALSE(safePath(path)) << path;
  }
  for (std::string path : {"/console.js", "/nulls/x.js", "/com10.js", "/my file.js", "/中文/名字.js"}) {
    EXPECT_TRUE(safePath(path)) << path;
  }
}

TEST(RequestRelPathTest, MapsToEitherSeparator) {
  struct Row {
    std::string path;
    std::string windows;
    std::string slash;
  };
  const std::vector<Row> rows = {
      {"/index.html", "index.html", "index.html"},
      {"/js/app.js", "js\\app.js", "js/app.js"},
      {"/assets/", "assets\\", "assets/"},
      {"/", "", ""},
      {"//x", "\\x", "/x"},  // only one leading "/" goes
      {"x/y", "x\\y", "x/y"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(requestRelPath(row.path, '\\'), row.windows) << row.path;
    EXPECT_EQ(requestRelPath(row.path, '/'), row.slash) << row.path;
  }
}

}  // namespace
}  // namespace pw
