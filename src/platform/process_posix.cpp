#include "platform/process.h"
#include "platform/stop_requests.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "platform/system.h"

namespace pw::sys {
namespace {

std::error_code lastErrno() { return std::error_code(errno, std::generic_category()); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What /proc/PID/exe points to; "" when it cannot be read (the process is
// gone, a zombie, or another user's). The kernel marks a file replaced or
// removed since the start with " (deleted)": the process still runs the
// program of that path.
std::string exeOf(pid_t pid) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(format("/proc/%d/exe", pid).c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// The absolute form of `path`: its real path when it exists, else the path
// joined to the working directory.
std::string absolutePath(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out = real;
    std::free(real);
    return out;
  }
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

class PosixProcess : public DetachedProcess {
 public:
  PosixProcess(pid_t pid, int reportFd) : pid_(pid), reportFd_(reportFd) {}
  ~PosixProcess() override { closeFd(reportFd_); }
  int id() const override { return pid_; }

  std::optional<int> exitStatus() override {
    if (status_) return status_;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    return status_;
  }

  void kill() override {
    if (exitStatus()) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    if (::waitpid(pid_, &raw, 0) == pid_) status_ = 128 + SIGKILL;
  }

  Report readReport(std::chrono::milliseconds wait) override {
    Report report;
    if (reportFd_ < 0) {
      report.closed = true;
      return report;
    }
    pollfd p{reportFd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return report;  // nothing yet
    char buf[4096];
    ssize_t n;
    do {
      n = ::read(reportFd_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      report.bytes.assign(buf, static_cast<size_t>(n));
    } else {
      closeFd(reportFd_);
      report.closed = true;
    }
    return report;
  }

 private:
  pid_t pid_;
  int reportFd_;
  std::optional<int> status_;
};

class PosixReportChannel : public StartReportChannel {
 public:
  explicit PosixReportChannel(int fd) : fd_(fd) {}
  ~PosixReportChannel() override { closeFd(fd_); }
  void write(std::string_view bytes) override {
    while (fd_ >= 0 && !bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the starter has gone
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

// In the child between fork and exec: only async-signal-safe calls. A
// failure is reported to the parent through `report` as an errno value.
// `keep` is the start report channel's end (or -1), which the program keeps.
[[noreturn]] void execChild(const char* program, char* const* argv, char* const* envp, const char* workDir,
                            int report, int keep) {
  ::setsid();
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  // Nothing of the starter's stays open in the service: a pipe held here
  // would keep the starter's caller waiting for its end. What stays open
  // past exec is the channel alone; `report` closes with exec.
  int open[2] = {report, keep};
  if (open[0] > open[1]) std::swap(open[0], open[1]);
  unsigned next = 3;
  for (int fd : open) {
    if (fd < static_cast<int>(next)) continue;
    if (static_cast<unsigned>(fd) > next) ::close_range(next, static_cast<unsigned>(fd) - 1, 0);
    next = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(next, ~0U, 0);
  if (keep >= 0) ::fcntl(keep, F_SETFD, 0);
  if (*workDir && ::chdir(workDir) != 0) {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  ::execve(program, argv, envp);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// The caller's environment, with the start report variable set to `fd`
// when it is a channel's end.
std::vector<std::string> childEnvironment(int fd) {
  std::vector<std::string> env;
  const std::string prefix = std::string(kStartReportVariable) + "=";
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  }
  if (fd >= 0) env.push_back(prefix + std::to_string(fd));
  return env;
}

}  // namespace

std::pair<std::string, Error> executablePath() {
  std::string path = exeOf(::getpid());
  if (path.empty()) return {"", systemError("readlink", "/proc/self/exe", lastErrno())};
  return {path, Error()};
}

std::pair<std::unique_ptr<DetachedProcess>, Error> startDetached(const std::string& program,
                                                                 const std::vector<std::string>& args,
                                                                 const std::string& workDir, bool withReport) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The start report channel: its reading end stays here, its writing end
  // goes to the program alone.
  int channel[2] = {-1, -1};
  if (withReport && ::pipe2(channel, O_CLOEXEC) != 0) return {nullptr, systemError("pipe", program, lastErrno())};
  std::vector<std::string> env = childEnvironment(channel[1]);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A close-on-exec pipe tells a failed exec from a started program: it
  // closes without data once exec has succeeded.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    std::error_code ec = lastErrno();
    closeFd(channel[0]);
    closeFd(channel[1]);
    return {nullptr, systemError("pipe", program, ec)};
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    std::error_code ec = lastErrno();
    ::close(report[0]);
    ::close(report[1]);
    closeFd(channel[0]);
    closeFd(channel[1]);
    return {nullptr, systemError("fork", program, ec)};
  }
  if (pid == 0) execChild(program.c_str(), argv.data(), envp.data(), workDir.c_str(), report[1], channel[1]);
  ::close(report[1]);
  // Only the program holds the writing end now: the channel closes when it
  // closes it or ends.
  closeFd(channel[1]);
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof childErrno) {
    ::waitpid(pid, nullptr, 0);
    closeFd(channel[0]);
    return {nullptr, systemError("exec", program, std::error_code(childErrno, std::generic_category()))};
  }
  return {std::make_unique<PosixProcess>(pid, channel[0]), Error()};
}

std::unique_ptr<StartReportChannel> openStartReport() {
  const char* value = std::getenv(kStartReportVariable);
  if (!value) return nullptr;
  char* end = nullptr;
  long fd = std::strtol(value, &end, 10);
  const bool number = *value != '\0' && *end == '\0' && fd >= 0 && fd <= INT_MAX;
  ::unsetenv(kStartReportVariable);
  // Only a pipe: a number that names some other open file is not ours.
  struct stat st;
  if (!number || ::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return nullptr;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  // A starter that has gone must not end the service with SIGPIPE.
  ignoreBrokenPipes();
  return std::make_unique<PosixReportChannel>(static_cast<int>(fd));
}

std::pair<int, Error> stopProcessesOf(const std::string& exePath, std::chrono::milliseconds timeout) {
  const std::string target = absolutePath(exePath);
  const pid_t self = ::getpid();
  const uid_t user = ::geteuid();

  std::vector<pid_t> ended;
  DIR* proc = ::opendir("/proc");
  if (!proc) return {0, systemError("open", "/proc", lastErrno())};
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    // /proc/PID belongs to the process's effective user.
    struct stat st;
    if (::stat(format("/proc/%d", pid).c_str(), &st) != 0 || st.st_uid != user) continue;
    if (exeOf(static_cast<pid_t>(pid)) != target) continue;
    // A SIGTERM that the service can tell came from here (and logs so).
    if (askToStop(pid)) ended.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);

  // Gone, or a zombie that no longer runs anything: its exe link is empty.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (pid_t pid : ended) {
    while (exeOf(pid) == target) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return {0, errorf("进程 %d 在 %d 毫秒内没有结束", pid, timeout.count())};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return {static_cast<int>(ended.size()), Error()};
}

}  // namespace pw::sys
