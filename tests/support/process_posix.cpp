// Starting and ending the program on POSIX systems.
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "support/temp_dir.h"

// Starts a child with its output on two pipes and gives it one reader thread, which collects both
// streams and then reaps the child. Once that thread runs, result_ and exited_ change only under
// mu_, and changed_ wakes whoever waits for text or for the end. stop() only signals and joins, so
// reaping stays in one place. HostProgram has neither pipes nor thread: its wait() polls for the
// end and kills at the deadline.
extern char** environ;

namespace pw::test {
namespace {

std::vector<std::string> childEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removal comes first, so a name in both lists ends up set.
  for (const auto& name : options.unset) vars.erase(name);
  for (const auto& [name, value] : options.set) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The result borrows the strings' buffers: `texts` must outlive it unchanged. The closing null
// ends the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& args, const ProcessOptions& options) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of children that other threads start; a stray copy of a
  // write end would hold back end of file. The dup2 copies on 1 and 2 lose the flag, so the child
  // keeps those.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  if (options.brokenStderr) {
    // Writes to a pipe without a reader fail with EPIPE.
    ::close(err[0]);
    err[0] = -1;
  }

  std::vector<std::string> argv{options.program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = childEnvironment(options);
  std::vector<char*> argvPtr = pointers(argv);
  std::vector<char*> envPtr = pointers(envp);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, nullptr, argvPtr.data(), envPtr.data());
  // The parent's write ends must go too, or readLoop() would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    result_.err = std::string("spawn failed: ") + std::strerror(rc);
    return;
  }
  // Set before the thread starts, because readLoop() waits on pid_.
  pid_ = pid;
  reader_ = std::thread([this, outFd = out[0], errFd = err[0]] { readLoop(outFd, errFd); });
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) stop();
  if (reader_.joinable()) reader_.join();
}

void BackgroundProcess::readLoop(int outFd, int errFd) {
  int fds[2] = {outFd, errFd};
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    nfds_t n = 0;
    // Maps a poll slot back to its stream: with stdout closed, slot 0 is stderr and which[0] is 1.
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    }
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      // A hang-up is read as well, since data may remain; only a read of 0 or an error closes the
      // stream.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(got));
      changed_.notify_all();
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  {
    std::lock_guard lock(mu_);
    outputClosed_ = true;
  }
  // Wait for the exit without reaping, so that stop() never signals a pid
  // that has been reaped and could belong to another process.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  // Held across waitpid() and reap(), so stop() sees either an unreaped child or exited_ set.
  std::lock_guard lock(mu_);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reap(status);
}

// The caller holds mu_. After SIGKILL, exitCode stays -1 and signal is 9.
void BackgroundProcess::reap(int status) {
  if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  exited_ = true;
  changed_.notify_all();
}

ProcessResult BackgroundProcess::stop() {
  if (pid_ <= 0) return result_;
  {
    std::lock_guard lock(mu_);
    if (!exited_) ::kill(pid_, SIGKILL);
  }
  // Joining waits for the last output and the exit status; a repeated call returns the same
  // result.
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mu_);
  return result_;
}

HostProgram::HostProgram(const std::vector<std::string>& args) {
  std::vector<std::string> texts = args;
  std::vector<char*> argv = pointers(texts);
  started_ = posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
}

void HostProgram::wait(std::chrono::milliseconds timeout) {
  if (!started_) return;
  const auto until = std::chrono::steady_clock::now() + timeout;
  // 0 means still running; the pid or an error ends the loop.
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    poll(nullptr, 0, 20);
  }
  // Keeps a later call, such as the destructor's, from waiting on a reaped pid.
  started_ = false;
}

std::string hostPath(const std::string& path) { return path; }

std::chrono::milliseconds cpuTimeUsed() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Rounds down: 1 s and 250999 µs give 1250 ms.
  auto ms = [](const timeval& t) { return std::chrono::milliseconds(t.tv_sec * 1000 + t.tv_usec / 1000); };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

int runningChildren() {
  // A child's status line in /proc names its parent: "pid (name) state ppid ...".
  int n = 0;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = readAll(entry.path().string() + "/stat");
    // The last parenthesis counts, as a name may contain one: "12 (a) b) S 7" yields state S and
    // parent 7.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self && state != "Z") ++n;
  }
  return n;
}

}  // namespace pw::test
