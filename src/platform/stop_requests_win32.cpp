// Stop requests on Windows: the stop command sets an event named after the
// process, and the end of the user's session reaches a hidden window, the
// only way a program without a console learns of it.

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/stop_requests.h"

namespace pw::sys {
namespace {

// The window class that hears of the session's end; a test finds the window
// by it.
constexpr wchar_t kWindowClass[] = L"quillfen-pagewick-session";

std::wstring stopEventName(DWORD pid) { return L"Local\\quillfen-pagewick-stop-" + std::to_wstring(pid); }

class WinStopWatcher : public StopWatcher {
 public:
  explicit WinStopWatcher(std::function<void(StopRequest)> onStop)
      : onStop_(std::move(onStop)),
        stopEvent_(::CreateEventW(nullptr, TRUE, FALSE, stopEventName(::GetCurrentProcessId()).c_str())),
        quitEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (stopEvent_ && quitEvent_) thread_ = std::thread([this] { watch(); });
  }

  ~WinStopWatcher() override {
    if (thread_.joinable()) {
      ::SetEvent(quitEvent_);
      thread_.join();
    }
    if (stopEvent_) ::CloseHandle(stopEvent_);
    if (quitEvent_) ::CloseHandle(quitEvent_);
  }

 private:
  // Windows ends the process once this returns for a session that ends.
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<WinStopWatcher*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (message == WM_ENDSESSION) {
      if (wParam && self) self->report(StopRequest{.kind = StopRequest::Kind::kSessionEnd});
      return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  HWND makeWindow() {
    WNDCLASSW cls{};
    cls.lpfnWndProc = windowProc;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    cls.lpszClassName = kWindowClass;
    ::RegisterClassW(&cls);  // fails harmlessly when a watcher before registered it
    // A top-level window that is never shown: a message-only window would
    // not hear of the session's end.
    HWND window = ::CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, cls.hInstance, nullptr);
    if (window) ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return window;
  }

  void watch() {
    HWND window = makeWindow();
    const HANDLE events[] = {stopEvent_, quitEvent_};
    for (;;) {
      const DWORD woke = ::MsgWaitForMultipleObjects(2, events, FALSE, INFINITE, QS_ALLINPUT);
      if (woke == WAIT_OBJECT_0) {
        report(StopRequest{.kind = StopRequest::Kind::kStopCommand});
        ::ResetEvent(stopEvent_);
      } else if (woke != WAIT_OBJECT_0 + 2) {
        break;  // quit, or the wait failed
      }
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
    if (window) ::DestroyWindow(window);
  }

  void report(StopRequest request) {
    if (!reported_.exchange(true)) onStop_(std::move(request));
  }

  std::function<void(StopRequest)> onStop_;
  HANDLE stopEvent_;
  HANDLE quitEvent_;
  std::atomic<bool> reported_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<StopWatcher> StopWatcher::start(std::function<void(StopRequest)> onStop) {
  return std::make_unique<WinStopWatcher>(std::move(onStop));
}

bool askToStop(long pid) {
  HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, stopEventName(static_cast<DWORD>(pid)).c_str());
  if (!event) return false;
  const bool set = ::SetEvent(event) != FALSE;
  ::CloseHandle(event);
  return set;
}

}  // namespace pw::sys
