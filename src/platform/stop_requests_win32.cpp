// Stop requests on Windows: the stop command sets an event named after the
// process, and the end of the user's session reaches a hidden window, the
// only way a program without a console learns of it.

#include <windows.h>

#include <string>

#include "platform/stop_requests.h"

namespace pw::sys {
namespace {

// The window class that hears of the session's end; a test finds the window
// by it.
constexpr wchar_t kWindowClass[] = L"quillfen-pagewick-session";

std::wstring stopEventName(DWORD pid) { return L"Local\\quillfen-pagewick-stop-" + std::to_wstring(pid); }

// The stop command's event and a hidden window, both heard on the thread
// that made the watcher while it waits in watch(); a second event ends that
// wait.
class WinStopWatcher : public StopWatcher {
 public:
  WinStopWatcher()
      : stopEvent_(::CreateEventW(nullptr, TRUE, FALSE, stopEventName(::GetCurrentProcessId()).c_str())),
        wakeEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        window_(makeWindow()) {}

  ~WinStopWatcher() override {
    if (window_) ::DestroyWindow(window_);
    if (stopEvent_) ::CloseHandle(stopEvent_);
    if (wakeEvent_) ::CloseHandle(wakeEvent_);
  }

  void watch(const std::function<void(StopRequest)>& onStop) override {
    if (!stopEvent_ || !wakeEvent_) return;
    onStop_ = &onStop;
    const HANDLE events[] = {stopEvent_, wakeEvent_};
    while (!reported_) {
      const DWORD woke = ::MsgWaitForMultipleObjects(2, events, FALSE, INFINITE, QS_ALLINPUT);
      if (woke == WAIT_OBJECT_0) {
        report(StopRequest{.kind = StopRequest::Kind::kStopCommand});
      } else if (woke != WAIT_OBJECT_0 + 2) {
        break;  // woken, or the wait failed
      }
      MSG msg;
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
    onStop_ = nullptr;
  }

  void wake() override {
    if (wakeEvent_) ::SetEvent(wakeEvent_);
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

  // Messages reach the window only while watch() runs, so `onStop_` is set
  // whenever this is called.
  void report(StopRequest request) {
    if (reported_ || !onStop_) return;
    reported_ = true;
    (*onStop_)(std::move(request));
  }

  HANDLE stopEvent_;
  HANDLE wakeEvent_;
  HWND window_;
  const std::function<void(StopRequest)>* onStop_ = nullptr;
  bool reported_ = false;  // used on the watching thread only
};

}  // namespace

std::unique_ptr<StopWatcher> StopWatcher::start() { return std::make_unique<WinStopWatcher>(); }

bool askToStop(long pid) {
  HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, stopEventName(static_cast<DWORD>(pid)).c_str());
  if (!event) return false;
  const bool set = ::SetEvent(event) != FALSE;
  ::CloseHandle(event);
  return set;
}

}  // namespace pw::sys
