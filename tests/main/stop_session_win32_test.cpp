// A service on Windows hears of the end of the user's session through its
// hidden window and says so in its log before Windows ends it.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

using namespace std::chrono_literals;

struct Search {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK matchWindow(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  wchar_t cls[64] = {};
  ::GetClassNameW(window, cls, 64);
  if (owner != search->pid || std::wstring(cls) != L"quillfen-pagewick-session") return TRUE;
  search->found = window;
  return FALSE;
}

// The service's session window, polled for (bounded) while it starts.
HWND sessionWindowOf(DWORD pid) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    Search search{pid, nullptr};
    ::EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&search));
    if (search.found) return search.found;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// Whether this process can make a window at all: Wine without a display
// cannot, and then no service can hear of a session's end either.
bool windowsCanBeMade() {
  HWND probe = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!probe) return false;
  ::DestroyWindow(probe);
  return true;
}

TEST(StopSessionTest, TheSessionsEndIsLogged) {
  if (!windowsCanBeMade()) GTEST_SKIP() << "no desktop to make windows on: " << ::GetLastError();
  test::TempDir dir;
  const int port = test::freePort();
  test::BackgroundProcess serve({"serve", "-port", std::to_string(port), "-upstream", "http://127.0.0.1:1/wps",
                                 "-cache", dir.sub("cache"), "-log", dir.sub("shim.log")});
  ASSERT_TRUE(test::waitForHealth(port)) << serve.stderrText();
  HWND window = sessionWindowOf(static_cast<DWORD>(serve.pid()));
  ASSERT_NE(window, nullptr);

  // What Windows sends at a log-off; the line is written before the answer.
  DWORD_PTR answer = 0;
  ASSERT_NE(::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 20000, &answer), 0);
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
  ASSERT_NE(::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 20000, &answer), 0);
  const std::string log = test::readAll(dir.sub("shim.log"));
  EXPECT_NE(log.find(" 服务停止：用户会话结束\n"), std::string::npos) << log;
  EXPECT_TRUE(serve.waitExit(20s).has_value());
}

}  // namespace
}  // namespace pw
