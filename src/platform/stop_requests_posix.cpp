#include "platform/stop_requests.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace pw::sys {
namespace {

// The value the stop command sends with its SIGTERM ("QFSP"): what tells
// it apart from a SIGTERM of anyone else.
constexpr int kStopCommandTag = 0x51465350;
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// What the self-pipe carries: a signal arrived, or wake() was called.
constexpr char kSignalByte = 1;
constexpr char kWakeByte = 0;

// Written by the signal handler, which may use nothing else: the first
// signal, whether the stop command sent it, and the pipe that wakes the
// watching thread.
std::atomic<int> firstSignal{0};
std::atomic<bool> fromStopCommand{false};
std::atomic<int> wakeFd{-1};

void onSignal(int signo, siginfo_t* info, void*) {
  int none = 0;
  if (firstSignal.compare_exchange_strong(none, signo)) {
    fromStopCommand.store(info && info->si_code == SI_QUEUE && info->si_value.sival_int == kStopCommandTag);
  }
  const int fd = wakeFd.load();
  if (fd >= 0) (void)!::write(fd, &kSignalByte, 1);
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

// A self-pipe: the signal handler and wake() each write a byte into it, and
// watch() reads one.
class PosixStopWatcher : public StopWatcher {
 public:
  PosixStopWatcher() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    wakeFd.store(pipe_[1]);
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signo : kSignals) ::sigaction(signo, &action, nullptr);
  }

  ~PosixStopWatcher() override {
    if (pipe_[0] < 0) return;
    setDefaultActions();
    wakeFd.store(-1);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  void watch(const std::function<void(StopRequest)>& onStop) override {
    if (pipe_[0] < 0) return;
    char byte = kWakeByte;
    while (::read(pipe_[0], &byte, 1) < 0 && errno == EINTR) {
    }
    // The handler writes its byte after it has noted the signal.
    if (byte != kSignalByte) return;
    const int signo = firstSignal.load();
    // A second signal ends the process at once, should the stop take long.
    setDefaultActions();
    if (fromStopCommand.load()) {
      onStop(StopRequest{.kind = StopRequest::Kind::kStopCommand});
    } else {
      onStop(StopRequest{.kind = StopRequest::Kind::kSignal, .signal = signalName(signo)});
    }
  }

  void wake() override {
    if (pipe_[1] >= 0) (void)!::write(pipe_[1], &kWakeByte, 1);
  }

 private:
  int pipe_[2] = {-1, -1};
};

}  // namespace

std::unique_ptr<StopWatcher> StopWatcher::start() { return std::make_unique<PosixStopWatcher>(); }

bool askToStop(long pid) {
  sigval value{};
  value.sival_int = kStopCommandTag;
  return ::sigqueue(static_cast<pid_t>(pid), SIGTERM, value) == 0;
}

}  // namespace pw::sys
