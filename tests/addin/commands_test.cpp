/*
 * Runs the install and remove commands against real files in a temporary folder and checks
 * everything they leave behind: the returned error, the two output streams, the file contents and
 * the folder listing. publishFile and entry build the expected list byte for byte, so a change in
 * its layout fails here as well as a change in its content. The fixture collects output by
 * appending, so a test that runs several commands clears the strings in between when it compares
 * them again. Files also persist between runs within one test, and the loops rewrite them where a
 * command changes them.
 */
#include "addin/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "addin/authaddin.h"
#include "base/flags.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

namespace stdfs = std::filesystem;

// The publish.xml written for the given entry lines (each already indented).
std::string publishFile(const std::vector<std::string>& entries) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<jsplugins>";
  // The line break and the four spaces are added here, so callers pass the bare element.
  for (const auto& e : entries) s += "\n    " + e;
  // An empty list closes on the line that opens it, "<jsplugins></jsplugins>"; this is what a
  // removal of the last entry has to leave.
  s += entries.empty() ? "</jsplugins>\n" : "\n</jsplugins>\n";
  return s;
}

// The fixed attributes and the default URL equal the install command's own defaults, as its usage
// text below shows, so entry(name) is what an install without further flags writes.
std::string entry(const std::string& name, const std::string& url = "http://localhost:58770/") {
  return "<jspluginonline name=\"" + name + "\" type=\"et\" enable=\"true\" url=\"" + url +
         "\" version=\"0.0.0\"></jspluginonline>";
}

// Compared as a whole, including the tab after four spaces and the quoted defaults: adding,
// renaming or rewording a flag means changing this text too.
const char* const kInstallUsage =
    "Usage of install-addon:\n"
    "  -authaddin string\n"
    "    \tauthaddin.json 路径（可选：清掉旧名缓存）\n"
    "  -enable string\n"
    "    \tenable 属性 (default \"true\")\n"
    "  -legacy string\n"
    "    \t要清掉的旧名（逗号分隔） (default \"kavinor,kavinor2\")\n"
    "  -name string\n"
    "    \t加载项名 (default \"kavinorwps\")\n"
    "  -publish string\n"
    "    \tpublish.xml 路径\n"
    "  -url string\n"
    "    \t加载项 URL (default \"http://localhost:58770/\")\n"
    "  -version string\n"
    "    \t加载项版本 (default \"0.0.0\")\n";

// Kept apart from the install text because this command lacks -enable, -url and -version and
// describes -legacy in other words.
const char* const kRemoveUsage =
    "Usage of remove-addon:\n"
    "  -authaddin string\n"
    "    \tauthaddin.json 路径（可选：清掉旧名缓存）\n"
    "  -legacy string\n"
    "    \t旧名（逗号分隔） (default \"kavinor,kavinor2\")\n"
    "  -name string\n"
    "    \t加载项名 (default \"kavinorwps\")\n"
    "  -publish string\n"
    "    \tpublish.xml 路径\n";

// An authorisation cache with one entry for each of the default names, one
// with no name and one of another add-in.
const char* const kCache =
    R"({"et":{"k1":{"name":"kavinorwps"},"k2":{"name":"kavinor"},"k3":{"name":"kavinor2"},)"
    R"("k4":{"enable":true},"k5":{"name":"other"},"namelist":"k1;k2;k3;k4;k5"}})";

// GoogleTest makes a new fixture object for each test, so every test starts with its own folder
// and empty output strings.
class CommandsTest : public ::testing::Test {
 protected:
  Error install(std::vector<std::string> args) { return cmdInstallAddon(args, streams()); }
  Error remove(std::vector<std::string> args) { return cmdRemoveAddon(args, streams()); }

  // The callbacks capture `this` and append, so a message written in several pieces is collected
  // whole.
  CommandStreams streams() {
    return {[this](std::string_view s) { out_ += s; }, [this](std::string_view s) { err_ += s; }};
  }

  // Lists folders as well as files, relative to the temporary folder, so a stray folder or backup
  // shows up in a comparison.
  std::vector<std::string> files() const { return test::listTree(dir_.path()); }

  // The list sits in a subfolder that does not exist at first, which lets the tests see whether a
  // command creates it. The cache lies directly in the temporary folder.
  std::string publish() const { return dir_.sub("wps/publish.xml"); }
  std::string cache() const { return dir_.sub("authaddin.json"); }

  test::TempDir dir_;
  std::string out_;
  std::string err_;
};

TEST_F(CommandsTest, MissingPublishWritesNothing) {
  struct Case {
    bool install;
    std::vector<std::string> args;
  };
  // An absent flag and an empty value, in both the "=" and the two-argument form, must give the
  // same error. The third case shows that other valid flags, a cache path among them, do not get
  // past it.
  const std::vector<Case> cases = {
      {true, {}},
      {true, {"-publish="}},
      {true, {"-authaddin", "ignored.json", "-name", "x"}},
      {false, {}},
      {false, {"-publish", ""}},
  };
  for (const auto& c : cases) {
    test::writeAll(cache(), kCache);
    out_.clear();
    err_.clear();
    Error err = c.install ? install(c.args) : remove(c.args);
    EXPECT_EQ(err.text(), "缺少 -publish");
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "");
    // The listing proves that neither a list nor a backup of the cache was made.
    EXPECT_EQ(files(), std::vector<std::string>{"authaddin.json"});
    EXPECT_EQ(test::readAll(cache()), kCache);
  }
}

TEST_F(CommandsTest, FlagProblemsGoToTheErrorStream) {
  struct Case {
    bool install;
    std::vector<std::string> args;
    std::string error;
    bool messageLine;  // the message precedes the usage
  };
  // Two dashes are accepted but reported as one, so --foo=1 is named -foo, while three dashes are
  // a syntax error. A flag that stands last without a value is caught before the missing -publish
  // is looked at.
  const std::vector<Case> cases = {
      {true, {"-foo"}, "flag provided but not defined: -foo", true},
      {true, {"-publish"}, "flag needs an argument: -publish", true},
      {true, {"---publish=x"}, "bad flag syntax: ---publish=x", true},
      {true, {"-h"}, "flag: help requested", false},
      {false, {"--foo=1", "-publish", "p"}, "flag provided but not defined: -foo", true},
      {false, {"-publish=p", "-legacy"}, "flag needs an argument: -legacy", true},
      {false, {"-help"}, "flag: help requested", false},
      // remove-addon has no -url.
      {false, {"-url", "x"}, "flag provided but not defined: -url", true},
  };
  for (const auto& c : cases) {
    out_.clear();
    err_.clear();
    Error err = c.install ? install(c.args) : remove(c.args);
    EXPECT_EQ(err.text(), c.error);
    std::string usage = c.install ? kInstallUsage : kRemoveUsage;
    // A real mistake prints its message and then the usage; a request for help prints the usage
    // alone, though it too comes back as an error.
    EXPECT_EQ(err_, c.messageLine ? c.error + "\n" + usage : usage);
    EXPECT_EQ(out_, "");
    // Holds even for the cases that give a -publish value: a flag error stops the command before
    // it touches any file.
    EXPECT_TRUE(files().empty());
  }
  // The help request is the flag parser's own sentinel.
  EXPECT_TRUE(install({"-help"}).is(errHelp));
}

TEST_F(CommandsTest, InstallWithDefaultsCreatesTheList) {
  ASSERT_FALSE(install({"-publish", publish()}));
  EXPECT_EQ(test::readAll(publish()), publishFile({entry("kavinorwps")}));
  EXPECT_EQ(out_, "已写入加载项：kavinorwps -> http://localhost:58770/\n");
  EXPECT_EQ(err_, "");
  // The missing parent folder is created along with the list, and without -authaddin no cache file
  // appears.
  EXPECT_EQ(files(), (std::vector<std::string>{"wps", "wps/publish.xml"}));
}

TEST_F(CommandsTest, InstallReplacesOwnAndOldEntriesAndCleansTheCache) {
  // The add-in's own entry stands between others here, to show that it is taken out and the new
  // one added at the end, not replaced in place: four entries become the kept one followed by the
  // new one.
  test::writeAll(publish(), publishFile({entry("kavinor"), entry("keep"), entry("kavinorwps"), entry("kavinor2")}));
  test::writeAll(cache(), kCache);
  // Parsing stops at the first argument that is no flag, "extra", so the -name behind it has no
  // effect and the default name is installed. Both ways of giving a value are mixed on purpose.
  ASSERT_FALSE(install({"-publish", publish(), "-authaddin", cache(), "-url=http://127.0.0.1:9/", "extra",
                        "-name", "ignored"}));
  EXPECT_EQ(test::readAll(publish()), publishFile({entry("keep"), entry("kavinorwps", "http://127.0.0.1:9/")}));
  // k1, k2 and k3 carry the default names and go, and the name list shrinks with them to "k4;k5".
  // The entry without a name stays, since no empty name was asked for. The file is written anew
  // with four-space indents and no final line feed.
  EXPECT_EQ(test::readAll(cache()),
            "{\n    \"et\": {\n        \"k4\": {\n            \"enable\": true\n        },\n"
            "        \"k5\": {\n            \"name\": \"other\"\n        },\n"
            "        \"namelist\": \"k4;k5\"\n    }\n}");
  EXPECT_EQ(out_, "已写入加载项：kavinorwps -> http://127.0.0.1:9/\n");
  EXPECT_EQ(err_, "");
}

TEST_F(CommandsTest, NameAndLegacyDecideWhatGoes) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> publishLeft;  // names left in publish.xml after install
    std::string namelistLeft;             // the cache's name list afterwards
  };
  // Each case starts from the same four list entries and five cache entries. With an empty -name
  // the old names still go, k2 and k3, and so does the nameless k4, which leaves "k1;k5"; the
  // entry under the default name stays because that name is no longer the one being installed.
  const std::vector<Case> cases = {
      // Trimmed names; the empty piece between commas names nothing.
      {{"-legacy", " kavinor , ,kavinor2 "}, {"keep", "kavinorwps"}, "k4;k5"},
      // No old names: only the add-in's own entries go.
      {{"-legacy="}, {"kavinor", "keep", "kavinor2", "kavinorwps"}, "k2;k3;k4;k5"},
      // A full-width comma joins two names into one.
      {{"-legacy", "kavinor，kavinor2"}, {"kavinor", "keep", "kavinor2", "kavinorwps"}, "k2;k3;k4;k5"},
      // The empty name takes the cache entry without a name.
      {{"-name="}, {"keep", "kavinorwps", ""}, "k1;k5"},
  };
  for (const auto& c : cases) {
    // Installing changes both files, so each case needs them written afresh.
    test::writeAll(publish(), publishFile({entry("kavinor"), entry("keep"), entry("kavinorwps"), entry("kavinor2")}));
    test::writeAll(cache(), kCache);
    std::vector<std::string> args = {"-publish", publish(), "-authaddin", cache()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    out_.clear();
    ASSERT_FALSE(install(args));
    std::vector<std::string> left;
    for (const auto& name : c.publishLeft) left.push_back(entry(name));
    EXPECT_EQ(test::readAll(publish()), publishFile(left)) << c.flags.back();
    EXPECT_NE(test::readAll(cache()).find("\"namelist\": \"" + c.namelistLeft + "\""), std::string::npos)
        << c.flags.back() << "\n" << test::readAll(cache());
    // Only the case with the empty name changes what the success line reports; the old names never
    // show up in it.
    std::string name = c.flags.front() == "-name=" ? "" : "kavinorwps";
    EXPECT_EQ(out_, "已写入加载项：" + name + " -> http://localhost:58770/\n");
    // Cleaning the cache can leave backups beside it; they are removed so that they don't pile up
    // from case to case. files() returns a finished list, so deleting during the loop does not
    // disturb it.
    for (const auto& f : files()) {
      if (f.starts_with("authaddin.json.bak-")) stdfs::remove(dir_.sub(f));
    }
  }
}

TEST_F(CommandsTest, CacheFailureWarnsButTheCommandSucceeds) {
  stdfs::create_directories(cache());  // a folder where the file should be
  // The expected reason is taken from a direct call on the same folder, so the test does not
  // depend on the wording of the system's error. It passes one name where the command also has the
  // old ones, so the reason must not vary with the names.
  const std::string reason = cleanAuthaddin(cache(), {"kavinorwps"}).text();
  // Makes sure the direct call really failed; otherwise the comparisons below would be made with
  // the text of no error.
  ASSERT_NE(reason, "<nil>");

  ASSERT_FALSE(install({"-publish", publish(), "-authaddin", cache()}));
  EXPECT_EQ(err_, "警告：清理 authaddin 失败（不影响安装）：" + reason + "\n");
  EXPECT_EQ(out_, "已写入加载项：kavinorwps -> http://localhost:58770/\n");
  EXPECT_EQ(test::readAll(publish()), publishFile({entry("kavinorwps")}));

  out_.clear();
  err_.clear();
  ASSERT_FALSE(remove({"-publish", publish(), "-authaddin", cache()}));
  EXPECT_EQ(err_, "警告：清理 authaddin 失败（不影响卸载）：" + reason + "\n");
  EXPECT_EQ(out_, "已移除加载项：kavinorwps\n");
  // Removing the only entry leaves the file in place with an empty list.
  EXPECT_EQ(test::readAll(publish()), publishFile({}));
}

// The list is handled before the cache: if it fails, the cache must stay as it was, or the two
// files would disagree about what is installed.
TEST_F(CommandsTest, PublishFailureLeavesTheCacheAlone) {
  stdfs::create_directories(publish());  // unreadable as a file
  test::writeAll(cache(), kCache);
  for (bool installing : {true, false}) {
    std::vector<std::string> args = {"-publish", publish(), "-authaddin", cache()};
    Error err = installing ? install(args) : remove(args);
    EXPECT_TRUE(err);
    // Rules out the missing-flag error, so the failure has to come from the path itself.
    EXPECT_NE(err.text(), "缺少 -publish");
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "");
    EXPECT_EQ(test::readAll(cache()), kCache);
    // No temporary file or backup stays behind, and the folder in the list's place is untouched
    // after both commands.
    EXPECT_EQ(files(), (std::vector<std::string>{"authaddin.json", "wps", "wps/publish.xml"}));
  }
}

// With no list there is nothing to take out, which counts as success and must not create the
// parent folder. The cache step runs all the same and drops k1 to k3.
TEST_F(CommandsTest, RemoveOnMissingListCreatesNothingButCleansTheCache) {
  test::writeAll(cache(), kCache);
  ASSERT_FALSE(remove({"-publish", publish(), "-authaddin", cache()}));
  EXPECT_FALSE(test::exists(dir_.sub("wps")));
  EXPECT_EQ(out_, "已移除加载项：kavinorwps\n");
  EXPECT_EQ(err_, "");
  EXPECT_NE(test::readAll(cache()).find("\"namelist\": \"k4;k5\""), std::string::npos) << test::readAll(cache());
}

TEST_F(CommandsTest, RemoveTakesOwnAndOldEntriesOut) {
  test::writeAll(publish(), publishFile({entry("kavinorwps"), entry("x"), entry("old"), entry("kavinor")}));
  // Giving -name and -legacy replaces the defaults instead of adding to them, so the entry under
  // the default name survives while "x", "old" and the other old name go. The success line
  // mentions just the -name value.
  ASSERT_FALSE(remove({"-publish=" + publish(), "-name", "x", "-legacy", "old,kavinor"}));
  EXPECT_EQ(test::readAll(publish()), publishFile({entry("kavinorwps")}));
  EXPECT_EQ(out_, "已移除加载项：x\n");
  EXPECT_EQ(err_, "");
}

}  // namespace
}  // namespace pw
