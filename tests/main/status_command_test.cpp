// The status command of the built program against a running service and a
// stopped one: its output and its exit codes, which monitoring reads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/format.h"
#include "support/fake_upstream.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_release.h"

namespace pw {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::FakeResponse;

class StatusCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = test::freePort();
    ASSERT_NE(port, 0);
  }

  void publish(const test::TestRelease& release) {
    up.route("/wps/version.json", FakeResponse{.body = R"({"version":")" + release.version + "\"}"});
    up.route("/wps/release.json", FakeResponse{.body = release.manifest()});
    for (const auto& [path, body] : release.files) up.route("/wps/" + path, FakeResponse{.body = body});
  }

  std::unique_ptr<test::BackgroundProcess> serve(const std::string& upstream) {
    auto p = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{
        "serve", "-port", std::to_string(port), "-upstream", upstream, "-cache", dir.sub("cache"), "-log",
        dir.sub("shim.log")});
    EXPECT_TRUE(test::waitForHealth(port)) << p->stderrText();
    return p;
  }

  test::ProcessResult status(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"status", "-port", std::to_string(port), "-cache", dir.sub("cache")};
    args.insert(args.end(), more.begin(), more.end());
    return test::runProgram(args);
  }

  // Polls `status -json` (bounded) until its start-up check has ended.
  test::ProcessResult statusAfterCheck() {
    test::ProcessResult r;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      r = status({"-json"});
      if (r.exitCode == 0 || r.exitCode == 1) {
        json::value v = json::parse(r.out);
        if (!v.at("last_check").is_null()) return r;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no check ended: " << r.out << r.err;
    return r;
  }

  int port = 0;
  test::TempDir dir;
  test::FakeUpstream up;
};

TEST_F(StatusCommandTest, AfterAnUpdateItReportsTheVersionAndExitsZero) {
  publish(test::TestRelease{.version = "2.1.0", .sequence = 7, .files = {{"index.html", "<p>2"}, {"a.js", "x"}}});
  auto service = serve(up.url() + "/wps");

  test::ProcessResult r = statusAfterCheck();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  json::object s = json::parse(r.out).as_object();
  EXPECT_EQ(s["port"], port);
  EXPECT_EQ(s["active"].at("version"), "2.1.0");
  EXPECT_EQ(s["active"].at("sequence"), 7);
  EXPECT_EQ(s["active"].at("complete"), true);
  EXPECT_EQ(s["last_check"].at("kind"), "startup");
  EXPECT_EQ(s["last_check"].at("result"), "updated");
  EXPECT_EQ(s["last_check"].at("version"), "2.1.0");
  EXPECT_EQ(s["last_check"].at("files_downloaded"), 2);
  EXPECT_EQ(s["last_check"].at("files_reused"), 0);
  EXPECT_EQ(s["last_check"].at("bytes_downloaded"), 5);  // "<p>2" and "x"
  EXPECT_TRUE(s["last_failure"].is_null());

  // For a person: the same facts in a few lines.
  test::ProcessResult text = status();
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_EQ(text.out.rfind(format("quillfen-pagewick %s 在端口 %d 运行，已运行 ", PW_TEST_BUILD_VERSION, port), 0), 0u)
      << text.out;
  EXPECT_NE(text.out.find("当前版本：2.1.0（发布序号 7，完整）\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("上次校验：启动时的校验，"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("：已更新，live → 2.1.0；下载 2 个文件，沿用 0 个，收到 5 字节\n"), std::string::npos)
      << text.out;

  // Stopped: exit 3, and the version a start would serve from the disk.
  service->stop();
  test::ProcessResult stopped = status();
  EXPECT_EQ(stopped.exitCode, 3);
  EXPECT_EQ(stopped.out, format("没有 quillfen-pagewick 在 127.0.0.1:%d 或 [::1]:%d 应答\n缓存目录：%s\n"
                                "启动后将提供：版本 2.1.0（发布序号 7，完整）\n",
                                port, port, dir.sub("cache")));
  test::ProcessResult stoppedJson = status({"-json"});
  EXPECT_EQ(stoppedJson.exitCode, 3);
  json::object disk = json::parse(stoppedJson.out).as_object();
  EXPECT_EQ(disk["running"], false);
  EXPECT_EQ(disk["active"].at("version"), "2.1.0");
  EXPECT_EQ(disk["active"].at("complete"), true);
}

TEST_F(StatusCommandTest, AfterAFailedCheckItNamesTheCauseAndExitsOne) {
  auto service = serve("http://127.0.0.1:1/wps");
  test::ProcessResult r = statusAfterCheck();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  json::object s = json::parse(r.out).as_object();
  EXPECT_EQ(s["last_check"].at("ok"), false);
  EXPECT_EQ(s["last_check"].at("cause"), "upstream_failed");
  EXPECT_EQ(s["last_failure"].at("cause"), "upstream_failed");

  test::ProcessResult text = status();
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_NE(text.out.find("：失败（原因 upstream_failed）：上游不可用: 拉取 version.json："), std::string::npos)
      << text.out;
}

TEST_F(StatusCommandTest, WithNothingOnThePortItTellsWhatTheDiskWouldServe) {
  // A version named but not complete: a start would serve "live".
  test::writeAll(dir.sub("cache/current.txt"), "3.0.0\n");
  test::writeAll(dir.sub("cache/versions/3.0.0/index.html"), "x");
  test::ProcessResult r = status();
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.out.find("启动后将提供：live 目录（没有完整的版本）；current.txt 记的版本 3.0.0 不完整\n"), std::string::npos)
      << r.out;

  test::ProcessResult bad = test::runProgram({"status", "-port", "0"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.err, "错误: 无效端口 0\n");
}

}  // namespace
}  // namespace pw
