#ifndef PW_PLATFORM_STOP_REQUESTS_H_
#define PW_PLATFORM_STOP_REQUESTS_H_

#include <functional>
#include <memory>
#include <string>

// The ways the operating system asks a running service to stop, so that the
// service can say in its log why it stopped before it goes: a signal (on
// Linux SIGTERM, SIGINT, SIGHUP), the `stop` command of this program, or the
// end of the user's session (Windows logs off or shuts down).
namespace pw::sys {

struct StopRequest {
  enum class Kind { kSignal, kStopCommand, kSessionEnd };
  Kind kind = Kind::kSignal;
  std::string signal{};  // kSignal: its name, "SIGTERM"
};

// Hears stop requests while it lives, without a thread of its own: they are
// taken on the thread that made the watcher, which calls watch() once it has
// nothing else to do but wait (the service's main thread, once it serves). A
// request that arrives before watch() is kept for it. One watcher per
// process.
class StopWatcher {
 public:
  // Starts hearing of stop requests for the calling thread.
  static std::unique_ptr<StopWatcher> start();
  virtual ~StopWatcher() = default;

  // Waits on the calling thread for the first stop request, which it hands
  // to `onStop` here, or for wake(); returns at once when requests cannot be
  // heard at all. `onStop` runs before the process may be ended: at a
  // session's end Windows ends the process as soon as it returns, so what
  // must be written (the log line) is written inside it.
  virtual void watch(const std::function<void(StopRequest)>& onStop) = 0;
  // Ends watch(), or makes the next one return at once; from any thread.
  virtual void wake() = 0;
};

// Asks the process `pid` (running this program) to stop as the `stop`
// command does, so that it can tell the request apart from any other signal.
// False when it cannot be asked (it runs no watcher, or has gone): the caller
// then ends it the hard way.
bool askToStop(long pid);

}  // namespace pw::sys

#endif  // PW_PLATFORM_STOP_REQUESTS_H_
