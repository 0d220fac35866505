// A service ended by a signal says so in its log, and ends as one asked to
// stop: with exit status 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

using namespace std::chrono_literals;

TEST(StopSignalTest, EachSignalIsLoggedByName) {
  for (auto [signo, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
    test::TempDir dir;
    const int port = test::freePort();
    test::BackgroundProcess serve({"serve", "-port", std::to_string(port), "-upstream", "http://127.0.0.1:1/wps",
                                   "-cache", dir.sub("cache"), "-log", dir.sub("shim.log")});
    ASSERT_TRUE(test::waitForHealth(port)) << serve.stderrText();
    ASSERT_EQ(::kill(serve.pid(), signo), 0);
    std::optional<test::ProcessResult> ended = serve.waitExit(20s);
    ASSERT_TRUE(ended.has_value()) << name;
    EXPECT_EQ(ended->exitCode, 0) << name << ended->err;
    const std::string log = test::readAll(dir.sub("shim.log"));
    EXPECT_NE(log.find(std::string(" 服务停止：收到信号 ") + name + "\n"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace pw
