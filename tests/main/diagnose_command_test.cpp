// The support report of the built program, with the service running and
// stopped: what it holds, and what it must never hold.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "main/diagnose_command.h"
#include "support/fake_upstream.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_release.h"

namespace pw {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

class DiagnoseCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = test::freePort();
    ASSERT_NE(port, 0);
  }

  test::ProcessResult diagnose(const std::string& out) {
    test::ProcessOptions options;
    // The variables as a desktop may have them, a password included.
    options.set = {{"HTTPS_PROXY", "http://carol:envpass1@proxy.corp:3128"}, {"NO_PROXY", "intranet"}};
    return test::runProgram({"diagnose", "-out", out, "-port", std::to_string(port), "-cache", dir.sub("cache"),
                             "-log", dir.sub("shim.log")},
                            options);
  }

  static bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  int port = 0;
  test::TempDir dir;
  test::FakeUpstream up;
};

TEST_F(DiagnoseCommandTest, ReportsTheServiceFilesProxiesAndLogWithoutPasswords) {
  const test::TestRelease release{.version = "5.0.1", .sequence = 4,
                                  .files = {{"index.html", "<p>5"}, {"a.js", "a();"}, {"b.js", "b();"}}};
  up.route("/wps/version.json", FakeResponse{.body = R"({"version":"5.0.1"})"});
  up.route("/wps/release.json", FakeResponse{.body = release.manifest()});
  for (const auto& [path, body] : release.files) up.route("/wps/" + path, FakeResponse{.body = body});
  // The proxy (with its password) is never used for the loopback upstream.
  auto service = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{
      "serve", "-port", std::to_string(port), "-upstream", up.url() + "/wps", "-cache", dir.sub("cache"), "-log",
      dir.sub("shim.log"), "-proxy", "http://bob:flagpass2@127.0.0.1:9"});
  ASSERT_TRUE(service->waitForStderr("缓存已切换到版本 5.0.1")) << service->stderrText();
  // Damaged on the disk since: one file changed, one gone.
  test::writeAll(dir.sub("cache/versions/5.0.1/a.js"), "evil();");
  std::filesystem::remove(dir.sub("cache/versions/5.0.1/b.js"));

  test::ProcessResult r = diagnose(dir.sub("running.txt"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, format("已写入诊断报告：%s\n", dir.sub("running.txt")));
  const std::string running = test::readAll(dir.sub("running.txt"));
  EXPECT_FALSE(holds(running, "flagpass2")) << running;
  EXPECT_FALSE(holds(running, "envpass1")) << running;
  EXPECT_TRUE(holds(running, format("在端口 %d 运行", port))) << running;
  EXPECT_TRUE(holds(running, "-proxy http://***@127.0.0.1:9（命令行）\n")) << running;
  EXPECT_TRUE(holds(running, "版本 5.0.1（current.txt 记的版本，完整，发布序号 4，3 个文件）\n")) << running;
  EXPECT_TRUE(holds(running, "  ok      /index.html\n")) << running;
  EXPECT_TRUE(holds(running, "  changed /a.js\n")) << running;
  EXPECT_TRUE(holds(running, "  missing /b.js\n")) << running;
  EXPECT_TRUE(holds(running, "HTTPS_PROXY：http://***@proxy.corp:3128\n")) << running;
  EXPECT_TRUE(holds(running, "NO_PROXY：intranet\n")) << running;
  EXPECT_TRUE(holds(running, "缓存已切换到版本 5.0.1（3 个文件）\n")) << running;

  // Stopped: the same cache and log, found through the flags.
  service->stop();
  test::ProcessResult stopped = diagnose(dir.sub("stopped.txt"));
  ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
  const std::string report = test::readAll(dir.sub("stopped.txt"));
  EXPECT_FALSE(holds(report, "envpass1")) << report;
  EXPECT_TRUE(holds(report, "启动后将提供：版本 5.0.1（发布序号 4，完整）\n")) << report;
  // The settings a start would take: here the defaults (no policy is set).
  EXPECT_TRUE(holds(report, "\n  -channel stable（默认）\n")) << report;
  EXPECT_TRUE(holds(report, "\n  -port 58770（默认）\n")) << report;
  EXPECT_TRUE(holds(report, "  changed /a.js\n")) << report;
  EXPECT_TRUE(holds(report, "缓存已切换到版本 5.0.1（3 个文件）\n")) << report;
}

#ifndef _WIN32
// A link in a file's place is no copy of the release, even when what it
// points to holds the release's very bytes: the file server would not serve
// it, so the report does not call it ok.
TEST_F(DiagnoseCommandTest, ALinkInAFilesPlaceIsChanged) {
  const test::TestRelease release{.version = "5.0.2", .sequence = 1, .files = {{"index.html", "<p>5"}, {"a.js", "a();"}}};
  up.route("/wps/version.json", FakeResponse{.body = R"({"version":"5.0.2"})"});
  up.route("/wps/release.json", FakeResponse{.body = release.manifest()});
  for (const auto& [path, body] : release.files) up.route("/wps/" + path, FakeResponse{.body = body});
  {
    test::BackgroundProcess service({"serve", "-port", std::to_string(port), "-upstream", up.url() + "/wps", "-cache",
                                     dir.sub("cache"), "-log", dir.sub("shim.log")});
    ASSERT_TRUE(service.waitForStderr("缓存已切换到版本 5.0.2")) << service.stderrText();
    service.stop();
  }
  test::writeAll(dir.sub("outside.js"), "a();");
  std::filesystem::remove(dir.sub("cache/versions/5.0.2/a.js"));
  std::filesystem::create_symlink(dir.sub("outside.js"), dir.sub("cache/versions/5.0.2/a.js"));

  test::ProcessResult r = diagnose(dir.sub("report.txt"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string report = test::readAll(dir.sub("report.txt"));
  EXPECT_TRUE(holds(report, "  changed /a.js\n")) << report;
  EXPECT_TRUE(holds(report, "  ok      /index.html\n")) << report;
}
#endif

TEST_F(DiagnoseCommandTest, WantsAnOutputFile) {
  test::ProcessResult r = test::runProgram({"diagnose"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "错误: 需要 -out 报告文件\n");
}

TEST(LastLogLinesTest, TakesTheLastLinesAcrossTheOlderGeneration) {
  test::TempDir dir;
  const std::string log = dir.sub("shim.log");
  EXPECT_EQ(lastLogLines(log, 3), "");  // no log at all
  test::writeAll(log + ".1", "a\nb\nc\n");
  test::writeAll(log, "d\ne\n");
  EXPECT_EQ(lastLogLines(log, 3), "c\nd\ne\n");
  EXPECT_EQ(lastLogLines(log, 2), "d\ne\n");
  EXPECT_EQ(lastLogLines(log, 10), "a\nb\nc\nd\ne\n");
  test::writeAll(log, "d\ne");  // a last line without its line feed yet
  EXPECT_EQ(lastLogLines(log, 1), "e\n");
}

}  // namespace
}  // namespace pw
