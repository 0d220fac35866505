// The program as Windows starts it from the desktop: a windowless process
// without any standard stream. What it prints is dropped; the log file still
// gets every line.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/wide_win32.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

using namespace std::chrono_literals;

// The program started with no standard handles and nothing inherited.
class StreamlessProcess {
 public:
  explicit StreamlessProcess(const std::vector<std::string>& args) {
    std::wstring line = L"\"" + win::widen(PW_PROGRAM_PATH) + L"\"";
    for (const auto& a : args) line += L" \"" + win::widen(a) + L"\"";  // the tests' arguments hold no quotes
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const std::wstring program = win::widen(PW_PROGRAM_PATH);
    if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                         &si, &pi)) {
      ::CloseHandle(pi.hThread);
      process_ = pi.hProcess;
    }
  }
  ~StreamlessProcess() {
    if (!process_) return;
    if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_, 1);
      ::WaitForSingleObject(process_, 10000);
    }
    ::CloseHandle(process_);
  }
  bool started() const { return process_ != nullptr; }
  // The exit code, or -1 when it still runs after `timeout`.
  int waitExit(std::chrono::milliseconds timeout) {
    if (::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }

 private:
  HANDLE process_ = nullptr;
};

TEST(WindowlessTest, CommandsEndNormallyWithoutStreams) {
  StreamlessProcess version({"version"});
  ASSERT_TRUE(version.started());
  EXPECT_EQ(version.waitExit(20s), 0);

  StreamlessProcess badPort({"-port", "0", "-log", ""});
  ASSERT_TRUE(badPort.started());
  EXPECT_EQ(badPort.waitExit(20s), 1) << "the error line is dropped, the status stays";
}

TEST(WindowlessTest, LogFileGetsEveryLineWithoutStreams) {
  test::TempDir dir;
  const int port = test::freePort();
  ASSERT_NE(port, 0);
  const std::string log = dir.sub("KaViNorWPS/shim.log");
  StreamlessProcess serve({"serve", "-port", std::to_string(port), "-upstream", "http://127.0.0.1:1/wps", "-cache",
                           dir.sub("cache"), "-log", log});
  ASSERT_TRUE(serve.started());
  ASSERT_TRUE(test::waitForHealth(port));
  // The start-up check fails at once against port 1 and is logged too.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = test::readAll(log);
    if (text.find("启动版本校验失败") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);  // bounded polling of another process's file
  }
  EXPECT_NE(text.find("启动版本校验失败（继续使用本地缓存）"), std::string::npos) << text;
  EXPECT_NE(text.find(" 监听 :" + std::to_string(port) + "（缓存 "), std::string::npos) << text;
  EXPECT_EQ(serve.waitExit(0ms), -1) << "still serving";
}

}  // namespace
}  // namespace pw
