/*
 * Checks how cleanAuthaddin edits an authaddin.json in a temporary folder: which inputs it leaves
 * alone, how it rewrites the file once an entry under et goes, and how the backup is named. The
 * case tables go through expectClean, which writes the file, cleans it and compares both the bytes
 * and the folder listing, so a stray or lost backup fails too. Tests that need a missing folder,
 * blocking directories or another time zone call the function directly. gtest builds a new fixture
 * per test, so no folder is shared between tests.
 */
#include "addin/authaddin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pw {
namespace {

namespace stdfs = std::filesystem;

// The same three names that the commands clean with their default -name and -legacy flags. The
// empty name is not among them, so entries without a name survive a default run.
const std::set<std::string> kDefaultNames = {"kavinorwps", "kavinor", "kavinor2"};

// PW_SHARED_DIR has to be supplied by the build as a string literal.
std::string fixture(const std::string& name) {
  return test::readAll((stdfs::path(PW_SHARED_DIR) / "fixtures" / "office" / name).string());
}

class AuthaddinTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.sub("authaddin.json"); }

  // Cleans a file holding `before` and checks the outcome: `after` and one
  // backup of `before` beside it, or (no `after`) everything as it was.
  void expectClean(const std::string& before, const std::set<std::string>& names,
                   const std::optional<std::string>& after) {
    test::writeAll(path(), before);
    // An ASSERT here returns from this helper only; the calling loop still goes on to its next
    // case.
    ASSERT_FALSE(cleanAuthaddin(path(), names)) << before;
    // The index checks below count on sorted names: "authaddin.json" is a prefix of the backup's
    // name and so comes first.
    std::vector<std::string> files = test::listDir(dir_.path());
    if (!after) {
      EXPECT_EQ(test::readAll(path()), before);
      EXPECT_EQ(files, std::vector<std::string>{"authaddin.json"}) << before;
      return;
    }
    EXPECT_EQ(test::readAll(path()), *after) << before;
    // Must stop here on a mismatch, since files[1] is read next.
    ASSERT_EQ(files.size(), 2u) << before;
    EXPECT_EQ(files[0], "authaddin.json");
    // regex_match has to cover the whole name, so a counter or suffix after the six time digits
    // would fail.
    EXPECT_TRUE(std::regex_match(files[1], std::regex(R"(authaddin\.json\.bak-\d{8}-\d{6})"))) << files[1];
    EXPECT_EQ(test::readAll(dir_.sub(files[1])), before);
    // The next case of a table expects exactly two files again; a backup left here would make it
    // three, or share its name within the same second.
    stdfs::remove(dir_.sub(files[1]));
  }

  test::TempDir dir_;
};

TEST_F(AuthaddinTest, MissingFileIsSuccessAndCreatesNothing) {
  // The parent folder is missing as well, which shows that neither the file nor its folder gets
  // created.
  std::string inner = dir_.sub("absent/authaddin.json");
  EXPECT_FALSE(cleanAuthaddin(inner, kDefaultNames));
  EXPECT_FALSE(test::exists(dir_.sub("absent")));
  EXPECT_TRUE(test::listDir(dir_.path()).empty());
}

TEST_F(AuthaddinTest, LeavesFilesItCannotOrNeedNotChange) {
  struct Case {
    const char* what;
    std::string text;
    // Cases that give two values clean the default names; a third value replaces the whole set.
    std::set<std::string> names = kDefaultNames;
  };
  // Many of these contain a name from the set and must still stay as they are. "not JSON" lacks
  // its last brace, and the number 01 makes the whole text invalid although it lies outside et.
  // The stale list shows that a name list is repaired only when an entry goes: "zz;;a; a;a" stays
  // even though zz names no member. In "name not a string" both entries count as having the empty
  // name, which the default set does not hold.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not JSON", "{\"et\":{\"a\":{\"name\":\"kavinorwps\"}}"},
      {"invalid elsewhere", "{\"et\":{\"a\":{\"name\":\"kavinorwps\"}},\"x\":01}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"et\":{\"a\":{\"name\":\"kavinorwps\"}}}"},
      {"array root", "[{\"et\":{\"a\":{\"name\":\"kavinorwps\"}}}]"},
      {"null root", "null"},
      {"string root", "\"et\""},
      {"no et", "{\"wps\":{\"a\":{\"name\":\"kavinorwps\"}}}"},
      {"et array", "{\"et\":[{\"name\":\"kavinorwps\"}]}"},
      {"et null", "{\"et\":null}"},
      {"et string", "{\"et\":\"kavinorwps\"}"},
      {"stale list, nothing matches", "{\"et\":{\"a\":{\"name\":\"other\"},\"namelist\":\"zz;;a; a;a\"}}\n"},
      {"other letter case", "{\"et\":{\"a\":{\"name\":\"KavinorWPS\"}}}"},
      {"name not a string", "{\"et\":{\"a\":{\"name\":1},\"b\":{}}}"},
      {"unusual layout kept", "{ \"et\" :\t{\"a\":{\"name\":\"x\"} , \"namelist\":\"\"}}\r\n"},
      // Entries that are not objects never match, not even the empty name.
      {"entries not objects",
       "{\"et\":{\"kavinorwps\":\"kavinorwps\",\"b\":[\"kavinorwps\"],\"c\":null,\"d\":1}}",
       {"kavinorwps", ""}},
      // Of a repeated member the last one counts.
      {"repeated entry", "{\"et\":{\"a\":{\"name\":\"kavinorwps\"},\"a\":{\"name\":\"keep\"}}}"},
      {"repeated et", "{\"et\":{\"a\":{\"name\":\"kavinorwps\"}},\"et\":{}}"},
      {"namelist is no entry", "{\"et\":{\"namelist\":{\"name\":\"kavinorwps\"}}}"},
      {"real file, other add-in", fixture("authaddin-1.json")},
      {"real file, name only outside et", fixture("authaddin-2.json"), {"wps-probe-addon"}},
  };
  for (const auto& c : cases) {
    // Failures are raised inside expectClean, so this label is what tells the cases apart.
    SCOPED_TRACE(c.what);
    expectClean(c.text, c.names, std::nullopt);
  }
}

TEST_F(AuthaddinTest, DeletesEntriesAndRepairsTheNameList) {
  struct Case {
    const char* what;
    std::string before;
    std::set<std::string> names;
    // Exact bytes of the rewritten file: four spaces per level and no final line feed, whatever
    // the input had.
    std::string after;
  };
  const std::vector<Case> cases = {
      {"dead, repeated and empty pieces dropped; other objects kept",
       R"({"wps":{"k1":{"name":"kavinorwps"}},"et":{"k2":{"name":"x"},"k1":{"name":"kavinorwps"},)"
       R"("k3":{"name":"y","n":[1,{}]},"namelist":"k3;k1;gone;k3;;k2; k2"}})",
       kDefaultNames,
       "{\n"
       "    \"et\": {\n"
       "        \"k2\": {\n"
       "            \"name\": \"x\"\n"
       "        },\n"
       "        \"k3\": {\n"
       "            \"name\": \"y\",\n"
       "            \"n\": [\n"
       "                1,\n"
       "                {}\n"
       "            ]\n"
       "        },\n"
       "        \"namelist\": \"k3;k2\"\n"
       "    },\n"
       "    \"wps\": {\n"
       "        \"k1\": {\n"
       "            \"name\": \"kavinorwps\"\n"
       "        }\n"
       "    }\n"
       "}"},
      {"a piece with a space is dropped; unlisted members appended in byte order",
       "{\n\t\"et\": {\"b\":{\"name\":\"keep\"},\"a\":{\"name\":\"keep\"},\"c\":{\"name\":\"kavinor\"},"
       "\"Z\":1,\"namelist\":\"b; a\"}\r\n}\n",
       kDefaultNames,
       "{\n"
       "    \"et\": {\n"
       "        \"Z\": 1,\n"
       "        \"a\": {\n"
       "            \"name\": \"keep\"\n"
       "        },\n"
       "        \"b\": {\n"
       "            \"name\": \"keep\"\n"
       "        },\n"
       "        \"namelist\": \"b;Z;a\"\n"
       "    }\n"
       "}"},
      {"a missing list appears, empty when nothing is left", R"({"et":{"x":{"name":"kavinor2"}}})", kDefaultNames,
       "{\n    \"et\": {\n        \"namelist\": \"\"\n    }\n}"},
      {"the empty name takes entries without a string name",
       R"({"et":{"a":{"name":1},"b":{},"c":{"name":null},"d":{"name":""},"e":{"name":"x"},)"
       R"("f":null,"g":"s","h":[],"namelist":"a;b;c;d;e;f;g;h"}})",
       {""},
       "{\n"
       "    \"et\": {\n"
       "        \"e\": {\n"
       "            \"name\": \"x\"\n"
       "        },\n"
       "        \"f\": null,\n"
       "        \"g\": \"s\",\n"
       "        \"h\": [],\n"
       "        \"namelist\": \"e;f;g;h\"\n"
       "    }\n"
       "}"},
      {"byte order at the top, file order deeper, escapes, last of repeated members",
       R"({"z":{"y":1,"x":2},"et":{"B":{"name":"kavinorwps"},"é":{"v":"\u4e2d"},"a&":{"name":"k"},)"
       R"("b":{"name":"kavinor\u0077ps","name":"k"},"c":{"name":"k","name":"kavinor\u0077ps"}},)"
       R"("A":["a&b<c>","\u4e2d&"],"z":{"last":true,"first":false}})",
       kDefaultNames,
       "{\n"
       "    \"A\": [\n"
       "        \"a\\u0026b\\u003cc\\u003e\",\n"
       "        \"\\u4e2d\\u0026\"\n"
       "    ],\n"
       "    \"et\": {\n"
       "        \"a\\u0026\": {\n"
       "            \"name\": \"k\"\n"
       "        },\n"
       "        \"b\": {\n"
       "            \"name\": \"kavinor\\u0077ps\",\n"
       "            \"name\": \"k\"\n"
       "        },\n"
       "        \"namelist\": \"a\\u0026;b;é\",\n"
       "        \"é\": {\n"
       "            \"v\": \"\\u4e2d\"\n"
       "        }\n"
       "    },\n"
       "    \"z\": {\n"
       "        \"last\": true,\n"
       "        \"first\": false\n"
       "    }\n"
       "}"},
      {"member names are compared decoded", R"({"\u0065t":{"k\u0031":{"name":"kavinor"},"m":2,"namelist":"k1;m"}})",
       kDefaultNames, "{\n    \"et\": {\n        \"m\": 2,\n        \"namelist\": \"m\"\n    }\n}"},
      {"of a repeated et the last counts", R"({"et":{"k":{"name":"other"}},"et":{"k":{"name":"kavinor"},"j":1}})",
       kDefaultNames, "{\n    \"et\": {\n        \"j\": 1,\n        \"namelist\": \"j\"\n    }\n}"},
      {"real file", fixture("authaddin-1.json"), {"Py-Excel"},
       "{\n    \"et\": {\n        \"namelist\": \"\"\n    }\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectClean(c.before, c.names, c.after);
  }
}

TEST_F(AuthaddinTest, RealFileKeepsEverythingButTheEntry) {
  const std::string before = fixture("authaddin-2.json");
  // Guards size() - 1 below, which would wrap around for an empty string.
  ASSERT_FALSE(before.empty());
  // The sample is already in the written layout, so only the et entry goes,
  // and the final line feed.
  std::string after = before.substr(0, before.size() - 1);
  size_t from = after.find("\"et\": {");
  size_t to = after.find("\"wpp\"");
  ASSERT_NE(to, std::string::npos);
  // The cut ends right before "wpp", so the new text has to bring back the comma, the line feed
  // and the four spaces in front of it.
  after.replace(from, to - from, "\"et\": {\n        \"namelist\": \"\"\n    },\n    ");
  expectClean(before, {"mb_rightscontroller_et", "kavinor"}, after);
}

TEST_F(AuthaddinTest, ReadFailureIsReported) {
  // A directory under the file's name exists but cannot be read as a file. That must not pass for
  // a missing file, which counts as success.
  stdfs::create_directory(path());
  Error err = cleanAuthaddin(path(), kDefaultNames);
  EXPECT_TRUE(err);
  EXPECT_FALSE(isNotExist(err));
  EXPECT_EQ(test::listDir(dir_.path()), std::vector<std::string>{"authaddin.json"});
}

// Formats local time the way backup names do; the 15 characters and the terminator fit well within
// the buffer.
std::string stamp(std::time_t t) {
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", std::localtime(&t));
  return text;
}

TEST_F(AuthaddinTest, FailedBackupDoesNotStopTheChange) {
  // Directories in the way of every backup name of the coming minute.
  std::time_t now = std::time(nullptr);
  // Covers now to now + 59 seconds. In a slower run the backup would succeed and the test would
  // still pass, but without having met the failure.
  for (int s = 0; s < 60; ++s) stdfs::create_directory(path() + ".bak-" + stamp(now + s));
  test::writeAll(path(), R"({"et":{"a":{"name":"kavinor"},"b":{}}})");
  ASSERT_FALSE(cleanAuthaddin(path(), kDefaultNames));
  // Entry b has no name and stays, and the missing name list is added. A failed backup of
  // publish.xml, by contrast, stops that change.
  EXPECT_EQ(test::readAll(path()), "{\n    \"et\": {\n        \"b\": {},\n        \"namelist\": \"b\"\n    }\n}");
}

// Sets TZ for the test's span and restores it (the C runtime of Windows
// follows TZ as well).
class ZoneGuard {
 public:
  // The old value is copied before set() runs, because the pointer from getenv may not outlive a
  // change of the environment.
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(zone);
  }
  ~ZoneGuard() { set(old_ ? old_->c_str() : nullptr); }

 private:
  // A null zone removes the variable. The tzset call makes the C library take up the new value for
  // later local time conversions.
  static void set(const char* zone) {
#ifdef _WIN32
    _putenv_s("TZ", zone ? zone : "");  // the empty value removes it
    _tzset();
#else
    if (zone) {
      // The 1 lets the call overwrite a TZ that is already set.
      setenv("TZ", zone, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
#endif
  }

  // Empty when TZ was not set at all, in which case the destructor removes the variable again.
  std::optional<std::string> old_;
};

TEST_F(AuthaddinTest, BackupIsNamedInLocalTime) {
  // In a POSIX TZ value the minus sign means east of UTC. The guard restores the old zone even
  // when an ASSERT leaves the test early.
  ZoneGuard zone("PWT-8");  // eight hours east of UTC, so local and UTC differ
  test::writeAll(path(), R"({"et":{"a":{"name":"kavinor"}}})");
  std::time_t before = std::time(nullptr);
  ASSERT_FALSE(cleanAuthaddin(path(), kDefaultNames));
  std::time_t after = std::time(nullptr);
  // Shifts the time by 28800 seconds and formats it as UTC, so the expected stamp does not depend
  // on the zone setting under test.
  auto utcPlus8 = [](std::time_t t) {
    t += 8 * 3600;
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", std::gmtime(&t));
    return std::string(text);
  };
  std::vector<std::string> files = test::listDir(dir_.path());
  ASSERT_EQ(files.size(), 2u);
  std::string got = files[1].substr(std::string("authaddin.json.bak-").size());
  // The stamps have a fixed width with the year first, so comparing them as strings compares
  // times. Two bounds are needed because the second may change during the call.
  EXPECT_GE(got, utcPlus8(before));
  EXPECT_LE(got, utcPlus8(after));
}

}  // namespace
}  // namespace pw
