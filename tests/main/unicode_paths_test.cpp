// The built program with folders whose names hold Chinese characters and
// spaces: such arguments reach the disk as exactly those names, for the
// cache, the log and both office-suite files.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_upstream.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

using test::FakeResponse;

class UnicodePathsTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(UnicodePathsTest, ServeKeepsCacheAndLogUnderTheGivenNames) {
  test::FakeUpstream up;
  up.route("/wps/version.json", FakeResponse{.body = R"({"version":"2.0.0"})"});
  up.route("/wps/filelist.json", FakeResponse{.body = R"(["页面/首页.html"])"});
  // The client sends the path's bytes percent-escaped.
  up.route("/wps/%E9%A1%B5%E9%9D%A2/%E9%A6%96%E9%A1%B5.html",
           FakeResponse{.body = "<h1>二</h1>", .contentType = "text/html"});
  const int port = test::freePort();
  ASSERT_NE(port, 0);
  const std::string cache = dir_.sub("缓存 目录/cache");
  const std::string log = dir_.sub("日志 文件夹/shim.log");

  test::BackgroundProcess p(
      {"serve", "-port", std::to_string(port), "-upstream", up.url() + "/wps", "-cache", cache, "-log", log});
  ASSERT_TRUE(p.waitForStderr("缓存已切换到版本 2.0.0（1 个文件）")) << p.stderrText();

  EXPECT_EQ(test::readAll(dir_.sub("缓存 目录/cache/versions/2.0.0/页面/首页.html")), "<h1>二</h1>");
  EXPECT_EQ(test::readAll(dir_.sub("缓存 目录/cache/current.txt")), "2.0.0\n");
  // The start-up line names the cache as typed, in the file as on the stream.
  // Each line reaches standard error before the file, so wait for the file.
  std::string logged;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    logged = test::readAll(log);
    if (logged.find("缓存已切换到版本 2.0.0") != std::string::npos) break;
  }
  EXPECT_NE(logged.find("（缓存 " + cache + "，上游 "), std::string::npos) << logged;
  EXPECT_NE(logged.find("缓存已切换到版本 2.0.0"), std::string::npos) << logged;
}

TEST_F(UnicodePathsTest, RegistrationWritesTheOfficeFilesUnderTheGivenNames) {
  const std::string publish = dir_.sub("办公 套件/jsaddons/publish.xml");
  const std::string authaddin = dir_.sub("授权 缓存/authaddin.json");
  test::writeAll(authaddin, R"({"et":{"k1":{"name":"kavinorwps"},"namelist":"k1"}})");
  test::ProcessOptions options;
  options.workDir = dir_.path();

  test::ProcessResult r = test::runProgram({"install-addon", "-publish", publish, "-authaddin", authaddin}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(test::readAll(publish).find("name=\"kavinorwps\""), std::string::npos);
  EXPECT_EQ(test::readAll(authaddin).find("k1"), std::string::npos) << "the entry is gone";

  r = test::runProgram({"remove-addon", "-publish", publish}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(test::readAll(publish), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<jsplugins></jsplugins>\n");
}

}  // namespace
}  // namespace pw
