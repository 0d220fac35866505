// The serve command of the built program: start-up, its log, the
// single-instance probe and the listeners, with other owners on the port.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio.hpp>

#include "base/format.h"
#include "server/http_server.h"
#include "support/process.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Nothing answers on port 1, so the start-up check fails at once.
const std::string kServeUpstream = "http://127.0.0.1:1/wps//";

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::freePort();
    ASSERT_NE(port_, 0);
  }

  test::ProcessOptions options() {
    test::ProcessOptions o;
    o.set = {{"LOCALAPPDATA", dir_.sub("appdata")}};
    o.workDir = dir_.path();
    return o;
  }

  std::vector<std::string> serveArgs(const std::string& log, const std::string& cache = "") {
    return {"serve", "-port", std::to_string(port_), "-upstream", kServeUpstream, "-cache",
            cache.empty() ? dir_.sub("cache") : cache, "-log", log};
  }

  std::string startLine(const std::string& cache) {
    return format("quillfen-pagewick v%s 监听 :%d（缓存 %s，上游 %s）\n", PW_TEST_BUILD_VERSION, port_, cache,
                  kServeUpstream);
  }

  // Starts an instance and waits until it answers on both addresses.
  std::unique_ptr<test::BackgroundProcess> startInstance(const std::string& log) {
    auto p = std::make_unique<test::BackgroundProcess>(serveArgs(log), options());
    EXPECT_TRUE(p->waitForStderr(startLine(dir_.sub("cache")))) << p->stderrText();
    EXPECT_TRUE(test::waitForHealth(port_, 20s, "127.0.0.1"));
    EXPECT_TRUE(test::waitForHealth(port_, 20s, "::1"));
    return p;
  }

  test::TempDir dir_;
  int port_ = 0;
};

// Each line carries the stamp "YYYY/MM/DD HH:MM:SS "; drops it.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start + 1);
    out.push_back(line.size() > 20 && line[4] == '/' && line[13] == ':' ? line.substr(20) : line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The messages without the start-up check's line: that task is not awaited
// and may log at any moment, even after the command's final error.
std::vector<std::string> withoutStartupCheck(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& m : messages(text)) {
    if (m.rfind("启动版本校验失败", 0) != 0) out.push_back(m);
  }
  return out;
}

bool hasMessage(const std::string& text, const std::string& message) {
  for (const auto& m : messages(text)) {
    if (m == message) return true;
  }
  return false;
}

// Polls (bounded) until the file written by another process holds `text`.
bool fileShows(const std::string& path, const std::string& text) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (test::readAll(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(ServeTest, StartsLogsAndServesOnBothAddresses) {
  std::string log = dir_.sub("logs/a/b/shim.log");  // the chain is made
  auto p = startInstance(log);
  std::string err = p->stderrText();
  EXPECT_TRUE(hasMessage(err, startLine(dir_.sub("cache")))) << err;
  EXPECT_FALSE(hasMessage(err, "端口探测")) << err;
  auto [status, body] = test::getHealth(port_, "::1");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find(R"("app":"quillfen-pagewick")"), std::string::npos) << body;

  // The file holds what standard error showed, line for line: after the
  // start-up check's line nothing more is logged.
  const std::string last = "启动版本校验失败（继续使用本地缓存）：";
  ASSERT_TRUE(p->waitForStderr(last)) << p->stderrText();
  ASSERT_TRUE(fileShows(log, last));
  auto result = p->stop();
  EXPECT_EQ(test::readAll(log), result.err);
}

TEST_F(ServeTest, SecondInstanceLogsAndExitsZero) {
  auto first = startInstance(dir_.sub("first.log"));
  std::string otherCache = dir_.sub("other-cache");
  std::string log = dir_.sub("second/shim.log");
  auto r = test::runProgram(serveArgs(log, otherCache), options());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  std::string want = format("已有一个 quillfen-pagewick 在 127.0.0.1:%d 运行，本次退出\n", port_);
  EXPECT_EQ(messages(r.err), std::vector<std::string>{want}) << r.err;
  EXPECT_EQ(test::readAll(log), r.err);
  EXPECT_FALSE(test::exists(otherCache));  // the cache is not touched

  // An empty log path: the line on standard error only, nothing on disk.
  auto quiet = test::runProgram({"-port", std::to_string(port_), "-log", ""}, options());
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(messages(quiet.err), std::vector<std::string>{want}) << quiet.err;
  EXPECT_FALSE(test::exists(dir_.sub("appdata")));
}

TEST_F(ServeTest, LogRotatesOnlyAboveFiveMebibytes) {
  auto first = startInstance(dir_.sub("first.log"));
  struct Case {
    const char* name;
    size_t size;
    bool rotates;
  };
  const Case cases[] = {
      {"exactly 5,242,880 bytes stays", 5242880, false},
      {"one byte more rotates", 5242881, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string log = dir_.sub(std::string("rot-") + (tc.rotates ? "yes" : "no") + "/shim.log");
    std::string old(tc.size, 'o');
    test::writeAll(log, old);
    test::writeAll(log + ".1", "older");
    auto r = test::runProgram(serveArgs(log), options());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (tc.rotates) {
      EXPECT_EQ(test::readAll(log), r.err);
      EXPECT_EQ(test::readAll(log + ".1").size(), old.size());
    } else {
      EXPECT_EQ(test::readAll(log), old + r.err);
      EXPECT_EQ(test::readAll(log + ".1"), "older");
    }
  }
}

TEST_F(ServeTest, ForeignHttpServerOnBothAddresses) {
  IoThreads threads(1);
  auto [v4, err4] = listenTcp(threads.at(0), "127.0.0.1", port_);
  ASSERT_FALSE(err4) << err4.text();
  auto [v6, err6] = listenTcp(threads.at(0), "::1", port_);
  ASSERT_FALSE(err6) << err6.text();
  HttpServer foreign(threads, [](const Request&, Response& w) { w.body = "<html>not this app</html>"; });
  foreign.serve(*v4, [](Error) {});
  foreign.serve(*v6, [](Error) {});

  std::string log = dir_.sub("shim.log");
  auto r = test::runProgram(serveArgs(log), options());
  foreign.shutdown();

  EXPECT_EQ(r.exitCode, 1);
  std::vector<std::string> want = {
      format("端口探测：端口 %d 已被其他程序占用\n", port_),
      format("IPv4 监听失败：listen tcp 127.0.0.1:%d: bind: %s\n", port_, test::addressInUseReason()),
      format("IPv6 监听失败：listen tcp [::1]:%d: bind: %s\n", port_, test::addressInUseReason()),
  };
  // The file has the log lines; standard error also the final error.
  EXPECT_EQ(withoutStartupCheck(test::readAll(log)), want);
  want.push_back(format("错误: 无法监听 127.0.0.1:%d（端口被占用？）\n", port_));
  EXPECT_EQ(withoutStartupCheck(r.err), want) << r.err;
}

TEST_F(ServeTest, SilentHolderOfBothAddressesGivesNoProbeLine) {
  // Listening sockets that never accept: connections wait in the backlog
  // and no answer comes, so the probe's 1 s limit passes.
  asio::io_context io;
  asio::ip::tcp::acceptor v4(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  asio::ip::tcp::acceptor v6(io);
  v6.open(asio::ip::tcp::v6());
  v6.set_option(asio::ip::v6_only(true));
  v6.bind({asio::ip::make_address("::1"), static_cast<unsigned short>(port_)});
  v6.listen();

  auto r = test::runProgram(serveArgs(""), options());
  EXPECT_EQ(r.exitCode, 1);
  std::vector<std::string> want = {
      format("IPv4 监听失败：listen tcp 127.0.0.1:%d: bind: %s\n", port_, test::addressInUseReason()),
      format("IPv6 监听失败：listen tcp [::1]:%d: bind: %s\n", port_, test::addressInUseReason()),
      format("错误: 无法监听 127.0.0.1:%d（端口被占用？）\n", port_),
  };
  EXPECT_EQ(withoutStartupCheck(r.err), want) << r.err;
}

TEST_F(ServeTest, WithIpv4TakenServesOnIpv6Alone) {
  asio::io_context io;
  asio::ip::tcp::acceptor v4(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});

  test::BackgroundProcess p(serveArgs(""), options());
  ASSERT_TRUE(p.waitForStderr(startLine(dir_.sub("cache")))) << p.stderrText();
  EXPECT_TRUE(test::waitForHealth(port_, 20s, "::1"));
  std::string err = p.stderrText();
  EXPECT_TRUE(hasMessage(
      err, format("IPv4 监听失败：listen tcp 127.0.0.1:%d: bind: %s\n", port_, test::addressInUseReason())))
      << err;
  EXPECT_EQ(err.find("IPv6 监听失败"), std::string::npos) << err;
  EXPECT_FALSE(p.waitExit(0ms));
}

TEST_F(ServeTest, HighestPortIsAccepted) {
  test::BackgroundProcess p({"-port", "65535", "-upstream", kServeUpstream, "-cache", dir_.sub("cache"), "-log", ""},
                            options());
  // Whether 65535 is free here or not, the port passes the test and the
  // listeners decide.
  bool started = p.waitForStderr("监听 :65535（");
  std::string err = p.stop().err;
  EXPECT_TRUE(started || err.find("无法监听 127.0.0.1:65535") != std::string::npos) << err;
  EXPECT_EQ(err.find("无效端口"), std::string::npos) << err;
}

TEST_F(ServeTest, LogFileGetsLinesWhenStandardErrorIsBroken) {
  std::string log = dir_.sub("shim.log");
  test::ProcessOptions o = options();
  o.brokenStderr = true;
  test::BackgroundProcess p(serveArgs(log), o);
  ASSERT_TRUE(test::waitForHealth(port_, 20s, "127.0.0.1"));
  EXPECT_TRUE(fileShows(log, startLine(dir_.sub("cache")))) << test::readAll(log);
  EXPECT_TRUE(fileShows(log, "启动版本校验失败（继续使用本地缓存）：")) << test::readAll(log);
  EXPECT_FALSE(p.waitExit(0ms));  // a failed standard error does not end it
}

}  // namespace
}  // namespace pw
