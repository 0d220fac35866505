#include "platform/stop_requests.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace pw::sys {
namespace {

// The value the stop command sends with its SIGTERM ("QFSP"): what tells
// it apart from a SIGTERM of anyone else.
constexpr int kStopCommandTag = 0x51465350;
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the signal handler, which may use nothing else: the first
// signal, whether the stop command sent it, and the pipe that wakes the
// watcher.
std::atomic<int> firstSignal{0};
std::atomic<bool> fromStopCommand{false};
std::atomic<int> wakeFd{-1};

void onSignal(int signo, siginfo_t* info, void*) {
  int none = 0;
  if (firstSignal.compare_exchange_strong(none, signo)) {
    fromStopCommand.store(info && info->si_code == SI_QUEUE && info->si_value.sival_int == kStopCommandTag);
  }
  const int fd = wakeFd.load();
  const char byte = 1;
  if (fd >= 0) (void)!::write(fd, &byte, 1);
}

const char* signalName(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "SIGNAL";
  }
}

void setDefaultActions() {
  for (int signo : kSignals) ::signal(signo, SIG_DFL);
}

class PosixStopWatcher : public StopWatcher {
 public:
  explicit PosixStopWatcher(std::function<void(StopRequest)> onStop) : onStop_(std::move(onStop)) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    wakeFd.store(pipe_[1]);
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signo : kSignals) ::sigaction(signo, &action, nullptr);
    thread_ = std::thread([this] { watch(); });
  }

  ~PosixStopWatcher() override {
    if (!thread_.joinable()) return;
    setDefaultActions();
    quit_.store(true);
    const char byte = 0;
    (void)!::write(pipe_[1], &byte, 1);
    thread_.join();
    wakeFd.store(-1);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

 private:
  void watch() {
    char byte = 0;
    while (::read(pipe_[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (quit_.load()) return;
    // A second signal ends the process at once, should the stop take long.
    setDefaultActions();
    const int signo = firstSignal.load();
    if (fromStopCommand.load()) {
      onStop_(StopRequest{.kind = StopRequest::Kind::kStopCommand});
    } else {
      onStop_(StopRequest{.kind = StopRequest::Kind::kSignal, .signal = signalName(signo)});
    }
  }

  std::function<void(StopRequest)> onStop_;
  int pipe_[2] = {-1, -1};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<StopWatcher> StopWatcher::start(std::function<void(StopRequest)> onStop) {
  return std::make_unique<PosixStopWatcher>(std::move(onStop));
}

bool askToStop(long pid) {
  sigval value{};
  value.sival_int = kStopCommandTag;
  return ::sigqueue(static_cast<pid_t>(pid), SIGTERM, value) == 0;
}

}  // namespace pw::sys
