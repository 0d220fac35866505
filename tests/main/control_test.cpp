// The start and stop commands of the built program: a background service
// that outlives the command, and ending only the processes of one
// executable. Each test runs private copies of the program, so that stopping
// one never reaches the instances that other tests start at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <boost/asio.hpp>

#include "base/format.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Nothing answers on port 1, so the start-up check fails at once.
const std::string kUpstream = "http://127.0.0.1:1/wps";

class ControlTest : public ::testing::Test {
 protected:
  // A copy of the built program under the test's folder.
  std::string copyProgram(const std::string& name) {
    std::string path = dir_.sub(name + "/" + std::filesystem::path(PW_PROGRAM_PATH).filename().string());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(PW_PROGRAM_PATH, path);
    return path;
  }

  test::ProcessOptions as(const std::string& program) {
    test::ProcessOptions o;
    o.program = program;
    o.set = {{"LOCALAPPDATA", dir_.sub("appdata")}};
    o.workDir = dir_.path();
    return o;
  }

  std::vector<std::string> serveFlags(int port, const std::string& name) {
    return {"-port", std::to_string(port), "-upstream", kUpstream, "-cache", dir_.sub(name + "-cache"), "-log",
            dir_.sub(name + ".log")};
  }

  test::TempDir dir_;
};

bool answers(int port) { return test::getHealth(port, "127.0.0.1", 2s).first == 200; }

// Polls (bounded) until nothing answers on the port any more.
bool becomesSilent(int port) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (test::getHealth(port, "127.0.0.1", 1s).first == 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(ControlTest, StopEndsOnlyTheProcessesOfTheGivenExecutable) {
  const std::string a = copyProgram("a");
  const std::string b = copyProgram("b");
  const int portA = test::freePort();
  const int portB = test::freePort();
  ASSERT_NE(portA, portB);
  std::vector<std::string> argsA{"serve"}, argsB{"serve"};
  for (auto& f : serveFlags(portA, "a")) argsA.push_back(f);
  for (auto& f : serveFlags(portB, "b")) argsB.push_back(f);
  test::BackgroundProcess serveA(argsA, as(a));
  test::BackgroundProcess serveB(argsB, as(b));
  ASSERT_TRUE(test::waitForHealth(portA));
  ASSERT_TRUE(test::waitForHealth(portB));

  auto r = test::runProgram({"stop", "-exe", a}, as(PW_PROGRAM_PATH));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, format("已停止 1 个进程：%s\n", a));
  EXPECT_TRUE(serveA.waitExit(20s).has_value());
  EXPECT_TRUE(becomesSilent(portA));
  EXPECT_TRUE(answers(portB));  // another executable: untouched

  // Without -exe a copy stops the instances of its own file, and not the
  // process that asks.
  auto own = test::runProgram({"stop"}, as(b));
  EXPECT_EQ(own.exitCode, 0) << own.err;
  EXPECT_EQ(own.out.rfind("已停止 1 个进程：", 0), 0u) << own.out;
  EXPECT_TRUE(serveB.waitExit(20s).has_value());

  // Nothing left to stop, or no such file: success with none stopped.
  for (const std::string& exe : {a, dir_.sub("missing/quillfen-pagewick")}) {
    auto again = test::runProgram({"stop", "-exe", exe}, as(PW_PROGRAM_PATH));
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, format("已停止 0 个进程：%s\n", exe));
  }
}

TEST_F(ControlTest, StartLeavesOneServiceRunningAfterItReturns) {
  const std::string a = copyProgram("a");
  const int port = test::freePort();
  std::vector<std::string> args{"start"};
  for (auto& f : serveFlags(port, "a")) args.push_back(f);

  // The command returns although the service goes on: it holds none of the
  // command's output pipes.
  auto r = test::runProgram(args, as(a));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("已启动 quillfen-pagewick（进程 ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(format("在 127.0.0.1:%d 应答\n", port)), std::string::npos) << r.out;
  auto [status, body] = test::getHealth(port);
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find(R"("upstream":"http://127.0.0.1:1/wps")"), std::string::npos) << body;

  // A second start finds it and starts nothing.
  auto second = test::runProgram(args, as(a));
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, format("已有一个 quillfen-pagewick 在 127.0.0.1:%d 运行\n", port));

  auto stop = test::runProgram({"stop", "-exe", a}, as(PW_PROGRAM_PATH));
  EXPECT_EQ(stop.out, format("已停止 1 个进程：%s\n", a));  // exactly one instance ran
  EXPECT_TRUE(becomesSilent(port));
  EXPECT_NE(test::readAll(dir_.sub("a.log")).find(format("监听 :%d（", port)), std::string::npos);
}

TEST_F(ControlTest, TheServiceLogsThatTheStopCommandEndedIt) {
  const std::string a = copyProgram("a");
  const int port = test::freePort();
  std::vector<std::string> args{"serve"};
  for (auto& f : serveFlags(port, "a")) args.push_back(f);
  test::BackgroundProcess serve(args, as(a));
  ASSERT_TRUE(test::waitForHealth(port));

  auto r = test::runProgram({"stop", "-exe", a}, as(PW_PROGRAM_PATH));
  EXPECT_EQ(r.out, format("已停止 1 个进程：%s\n", a));
  std::optional<test::ProcessResult> ended = serve.waitExit(20s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exitCode, 0) << "a stop asked for is no failure";
  const std::string log = test::readAll(dir_.sub("a.log"));
  EXPECT_NE(log.find(" 服务停止：收到 stop 命令\n"), std::string::npos) << log;
}

// A port of 127.0.0.1 held by a connected client socket, as an outgoing
// connection of another program can hold one of the dynamic ports for a
// while: nothing listens there, but no listener can be opened on it either,
// and [::1] with the same port stays free.
class HeldClientPort {
 public:
  HeldClientPort() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), client_(io_), server_(io_) {
    client_.open(asio::ip::tcp::v4());
    client_.bind({asio::ip::make_address("127.0.0.1"), 0});
    client_.connect(acceptor_.local_endpoint());
    acceptor_.accept(server_);
  }
  int port() const { return client_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket client_;
  asio::ip::tcp::socket server_;
};

TEST_F(ControlTest, StartNamesAnAddressHeldByAnotherProgramAtOnce) {
  const std::string a = copyProgram("a");
  HeldClientPort held;
  const int port = held.port();
  std::vector<std::string> args{"start"};
  for (auto& f : serveFlags(port, "a")) args.push_back(f);

  // The service could serve on [::1] alone, but the suite asking for
  // localhost may reach whatever takes 127.0.0.1:PORT: the start fails with
  // the address and the reason as soon as the service reports them, not
  // after its wait for an answer, and leaves no service running.
  const auto before = std::chrono::steady_clock::now();
  auto r = test::runProgram(args, as(a));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(format("错误: 服务无法在 127.0.0.1:%d 监听（端口被占用？）：listen tcp 127.0.0.1:%d: bind: ",
                               port, port),
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find(format("；已结束它，见日志 %s\n", dir_.sub("a.log"))), std::string::npos) << r.err;
  EXPECT_LT(took, 15s) << "start waited for an answer instead of taking the report";
  auto stop = test::runProgram({"stop", "-exe", a}, as(PW_PROGRAM_PATH));
  EXPECT_EQ(stop.out, format("已停止 0 个进程：%s\n", a));

  // An instance that serves on [::1] alone is found there: nothing starts.
  std::vector<std::string> serveArgs{"serve"};
  for (auto& f : serveFlags(port, "b")) serveArgs.push_back(f);
  test::BackgroundProcess serve(serveArgs, as(a));
  ASSERT_TRUE(test::waitForHealth(port, 20s, "::1"));
  auto second = test::runProgram(args, as(a));
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, format("已有一个 quillfen-pagewick 在 [::1]:%d 运行\n", port));
}

TEST_F(ControlTest, StartFailsWhenTheServiceCannotAnswer) {
  const std::string a = copyProgram("a");
  const int port = test::freePort();
  asio::io_context io;
  asio::ip::tcp::acceptor v4(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::ip::tcp::acceptor v6(io);
  v6.open(asio::ip::tcp::v6());
  v6.set_option(asio::ip::v6_only(true));
  v6.bind({asio::ip::make_address("::1"), static_cast<unsigned short>(port)});
  v6.listen();

  // Listeners that never answer: the new service cannot listen, and the
  // first address it fails on is named.
  std::vector<std::string> args{"start"};
  for (auto& f : serveFlags(port, "a")) args.push_back(f);
  auto r = test::runProgram(args, as(a));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(format("错误: 服务无法在 127.0.0.1:%d 监听（端口被占用？）：listen tcp 127.0.0.1:%d", port, port), 0),
            0u)
      << r.err;
  EXPECT_NE(test::readAll(dir_.sub("a.log")).find(format("IPv4 监听失败：listen tcp 127.0.0.1:%d", port)),
            std::string::npos);

  // An HTTP server of another program on the port: refused before anything
  // is started.
  v4.close();
  v4 = asio::ip::tcp::acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  std::atomic<bool> done{false};
  std::thread foreign([&] {
    while (!done) {
      boost::system::error_code ec;
      asio::ip::tcp::socket s = v4.accept(ec);
      if (ec || done) break;
      asio::streambuf request;
      asio::read_until(s, request, "\r\n\r\n", ec);
      asio::write(s, asio::buffer(std::string("HTTP/1.0 200 OK\r\n\r\n<html>other</html>")), ec);
    }
  });
  auto refused = test::runProgram(args, as(a));
  done = true;
  boost::system::error_code ec;
  asio::ip::tcp::socket wake(io);
  wake.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  foreign.join();
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, format("错误: 端口 %d 已被其他程序占用\n", port));
  auto stop = test::runProgram({"stop", "-exe", a}, as(PW_PROGRAM_PATH));
  EXPECT_EQ(stop.out, format("已停止 0 个进程：%s\n", a));
}

}  // namespace
}  // namespace pw
