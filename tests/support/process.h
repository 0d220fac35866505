#ifndef PW_TESTS_SUPPORT_PROCESS_H_
#define PW_TESTS_SUPPORT_PROCESS_H_

// Runs the built program (PW_PROGRAM_PATH) from integration tests.
//
//   runProgram({"version"})                 runs it to its end (with a
//                                           generous timeout) and returns
//                                           exit code, stdout and stderr;
//   BackgroundProcess p({"serve", ...});    starts it and keeps reading its
//                                           output; p.waitForStderr("...")
//                                           waits for a text, p.stop() kills
//                                           it (the destructor does too);
//   waitForHealth(port)                     polls GET /__health on loopback
//                                           until it answers 200.
//
// The child inherits the test's environment with `ProcessOptions::set`
// applied over it and `unset` removed; its standard input is /dev/null (NUL
// on Windows, where `unset` and `set` match names in any letter case).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pw::test {

struct ProcessOptions {
  std::vector<std::pair<std::string, std::string>> set;  // variables set or replaced
  std::vector<std::string> unset;                        // variables removed
  std::string workDir;                                   // empty: the test's own
  // The child's standard error is a pipe whose reading end is closed, so
  // that every write to it fails (as for a process without that stream).
  bool brokenStderr = false;
  std::string program = PW_PROGRAM_PATH;
};

struct ProcessResult {
  int exitCode = -1;     // the exit status; -1 when killed or not started
  int signal = 0;        // the signal that ended it, or 0
  bool timedOut = false; // runProgram killed it after its timeout
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
};

// Runs the program with `args` (without the program name) and waits for it,
// killing it after `timeout`.
ProcessResult runProgram(const std::vector<std::string>& args, const ProcessOptions& options = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A program run in the background. Its output is read all the time, so it
// never blocks on a full pipe.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& args, const ProcessOptions& options = {});
  // Kills the process if it still runs and waits for it.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // What the process has written to standard error so far.
  std::string stderrText();
  // Waits until standard error holds `needle` or the process has ended;
  // true when it holds it. Bounded by `timeout`.
  bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits at most `timeout` for the process to end by itself; the result has
  // no value when it is still running.
  std::optional<ProcessResult> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Kills the process (SIGKILL), waits for it and returns its output.
  ProcessResult stop();

 private:
#ifdef _WIN32
  void readLoop(void* outPipe, void* errPipe);
  void* process_ = nullptr;  // the child's process handle
  bool killed_ = false;      // guarded by mu_
#else
  void readLoop(int outFd, int errFd);
  void reap(int status);
#endif

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  ProcessResult result_;
  bool outputClosed_ = false;
  bool exited_ = false;
};

// A program of the host system (a Linux program under Wine as well), started
// without waiting for it: it must end by itself. `args[0]` is its path on the
// host. wait() gives it up to `timeout` to end (only where the host's
// processes can be waited for; under Wine it returns at once).
class HostProgram {
 public:
  explicit HostProgram(const std::vector<std::string>& args);
  ~HostProgram() { wait(std::chrono::seconds(10)); }
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;
  bool started() const { return started_; }
  void wait(std::chrono::milliseconds timeout);

 private:
  bool started_ = false;
  pid_t pid_ = -1;
};

// The CPU time that this process has used so far, all its threads together.
std::chrono::milliseconds cpuTimeUsed();
// How many processes that this process started still run.
int runningChildren();

// A path of this program's file system as host programs name it.
std::string hostPath(const std::string& path);

// A loopback port that was free on both 127.0.0.1 and [::1] a moment ago, outside the ephemeral range.
int freePort();

// A loopback address that refuses connections for as long as the object
// lives: a socket holds its port bound without listening, so that no other
// test can take the port meanwhile, as one that was merely free a moment ago
// may be taken.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  // "127.0.0.1:PORT"
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
  int port_ = 0;
};

// GET http://HOST:PORT/__health once; the status (0 when nothing answered)
// and the body.
std::pair<int, std::string> getHealth(int port, const std::string& host = "127.0.0.1",
                                      std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Polls getHealth() until it answers 200 or `timeout` passes; true on 200.
bool waitForHealth(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                   const std::string& host = "127.0.0.1");

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_PROCESS_H_
