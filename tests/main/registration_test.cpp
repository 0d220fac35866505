// The registration commands run through the built program: exit statuses,
// the texts on both streams and the files they leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

namespace stdfs = std::filesystem;

// k1 bears the name that install-addon registers and k2 another name with the same beginning,
// while k3 is unrelated. The cleaning has to drop the first two and keep the third.
const char* const kCache = R"({"et":{"k1":{"name":"kavinorwps"},"k2":{"name":"kavinor2"},"k3":{"name":"other"},)"
                           R"("namelist":"k1;k2;k3"}})";
// A dropped key leaves both places that mention it: its object and the semicolon list, so
// "k1;k2;k3" becomes "k3". The tests compare bytes, so the four-space indent and the missing final
// newline count too.
const char* const kCleanedCache =
    "{\n    \"et\": {\n        \"k3\": {\n            \"name\": \"other\"\n        },\n"
    "        \"namelist\": \"k3\"\n    }\n}";

class RegistrationTest : public ::testing::Test {
 protected:
  // Runs in the temporary directory, so a relative path such as "authaddin.json" lands where
  // files() can see it. A timeout is recorded with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  test::ProcessResult run(const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.workDir = dir_.path();
    test::ProcessResult result = test::runProgram(args, options);
    EXPECT_FALSE(result.timedOut);
    return result;
  }

  std::vector<std::string> files() const { return test::listTree(dir_.path()); }

  std::string publish() const { return dir_.sub("wps/publish.xml"); }
  std::string cache() const { return dir_.sub("authaddin.json"); }

  // GoogleTest builds a new fixture for each test, so files() starts from an empty tree and shows
  // only what that test wrote.
  test::TempDir dir_;
};

TEST_F(RegistrationTest, WithoutPublishFailsAndWritesNothing) {
  for (const char* command : {"install-addon", "remove-addon"}) {
    test::ProcessResult r = run({command, "-authaddin", "authaddin.json"});
    EXPECT_EQ(r.exitCode, 1) << command;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误: 缺少 -publish\n");
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(RegistrationTest, InstallThenRemove) {
  test::writeAll(cache(), kCache);
  test::ProcessResult r = run({"install-addon", "-publish", publish(), "-authaddin", cache()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "已写入加载项：kavinorwps -> http://localhost:58770/\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::readAll(publish()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<jsplugins>\n"
            "    <jspluginonline name=\"kavinorwps\" type=\"et\" enable=\"true\" url=\"http://localhost:58770/\" "
            "version=\"0.0.0\"></jspluginonline>\n</jsplugins>\n");
  EXPECT_EQ(test::readAll(cache()), kCleanedCache);
  std::vector<std::string> after = files();
  // The four entries are authaddin.json, its backup, the directory wps and wps/publish.xml. In
  // sorted order the backup is at index 1, and the ASSERT keeps that index valid.
  ASSERT_EQ(after.size(), 4u);
  // The digits vary from run to run, so only the shape of the name is checked.
  EXPECT_TRUE(std::regex_match(after[1], std::regex(R"(authaddin\.json\.bak-\d{8}-\d{6})"))) << after[1];
  // The backup holds the bytes from before the cleaning.
  EXPECT_EQ(test::readAll(dir_.sub(after[1])), kCache);

  // Works on the list and the cleaned cache that the install above left behind.
  r = run({"remove-addon", "-publish", publish(), "-authaddin", cache()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "已移除加载项：kavinorwps\n");
  EXPECT_EQ(r.err, "");
  // Removing the only entry keeps the file, with an empty root element.
  EXPECT_EQ(test::readAll(publish()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<jsplugins></jsplugins>\n");
  // Nothing left to clean: the cache stays as it was, with no second backup.
  EXPECT_EQ(test::readAll(cache()), kCleanedCache);
  EXPECT_EQ(files(), after);
}

TEST_F(RegistrationTest, RemoveWithoutListStillCleansTheCache) {
  test::writeAll(cache(), kCache);
  test::ProcessResult r = run({"remove-addon", "-publish", publish(), "-authaddin", cache()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "已移除加载项：kavinorwps\n");
  EXPECT_EQ(r.err, "");
  // With no list to edit, neither the file nor its parent directory is created.
  EXPECT_FALSE(test::exists(dir_.sub("wps")));
  EXPECT_EQ(test::readAll(cache()), kCleanedCache);
}

TEST_F(RegistrationTest, CacheFailureIsAWarning) {
  // A directory in place of the cache file makes the cleaning fail while the list can still be
  // written.
  stdfs::create_directories(cache());
  test::ProcessResult r = run({"install-addon", "-publish", publish(), "-authaddin", cache()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "已写入加载项：kavinorwps -> http://localhost:58770/\n");
  EXPECT_TRUE(r.err.starts_with("警告：清理 authaddin 失败（不影响安装）：")) << r.err;
  EXPECT_NE(r.err.find(cache()), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  // Together with the check above, this proves that the warning is exactly one line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_TRUE(test::exists(publish()));
}

TEST_F(RegistrationTest, FlagProblemsEndWithTheErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty for a help request: the usage alone
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"install-addon", "-foo"}, "flag provided but not defined: -foo", "flag provided but not defined: -foo"},
      {{"remove-addon", "-url", "x"}, "flag provided but not defined: -url", "flag provided but not defined: -url"},
      {{"install-addon", "-publish"}, "flag needs an argument: -publish", "flag needs an argument: -publish"},
      {{"remove-addon", "-h"}, "", "flag: help requested"},
  };
  for (const auto& c : cases) {
    test::ProcessResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.error;
    EXPECT_EQ(r.out, "");
    // For a help request the head is empty, so the usage must begin at the first byte.
    std::string head = c.message.empty() ? "" : c.message + "\n";
    EXPECT_TRUE(r.err.starts_with(head + "Usage of " + c.args[0] + ":\n  -authaddin string\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n错误: " + c.error + "\n")) << r.err;
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(RegistrationTest, ArgumentsAfterTheFirstNonFlagAreIgnored) {
  // Parsing stops at "extra", so "-foo", refused in the test above, is never looked at.
  test::ProcessResult r = run({"install-addon", "-publish=" + publish(), "-name=x", "extra", "-foo"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "已写入加载项：x -> http://localhost:58770/\n");
  EXPECT_NE(test::readAll(publish()).find("<jspluginonline name=\"x\" "), std::string::npos);
}

}  // namespace
}  // namespace pw
