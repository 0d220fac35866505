#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "base/format.h"

namespace pw::sys {
namespace {

std::error_code lastErrno() { return std::error_code(errno, std::generic_category()); }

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
  explicit PosixProcess(pid_t pid) : pid_(pid) {}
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

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// In the child between fork and exec: only async-signal-safe calls. A
// failure is reported to the parent through `report` as an errno value.
[[noreturn]] void execChild(const char* program, char* const* argv, const char* workDir, int report) {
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
  // would keep the starter's caller waiting for its end.
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  if (*workDir && ::chdir(workDir) != 0) {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  ::execv(program, argv);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

std::pair<std::string, Error> executablePath() {
  std::string path = exeOf(::getpid());
  if (path.empty()) return {"", systemError("readlink", "/proc/self/exe", lastErrno())};
  return {path, Error()};
}

std::pair<std::unique_ptr<DetachedProcess>, Error> startDetached(const std::string& program,
                                                                 const std::vector<std::string>& args,
                                                                 const std::string& workDir) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // A close-on-exec pipe tells a failed exec from a started program: it
  // closes without data once exec has succeeded.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {nullptr, systemError("pipe", program, lastErrno())};
  pid_t pid = ::fork();
  if (pid < 0) {
    std::error_code ec = lastErrno();
    ::close(report[0]);
    ::close(report[1]);
    return {nullptr, systemError("fork", program, ec)};
  }
  if (pid == 0) execChild(program.c_str(), argv.data(), workDir.c_str(), report[1]);
  ::close(report[1]);
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof childErrno) {
    ::waitpid(pid, nullptr, 0);
    return {nullptr, systemError("exec", program, std::error_code(childErrno, std::generic_category()))};
  }
  return {std::make_unique<PosixProcess>(pid), Error()};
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
    if (::kill(static_cast<pid_t>(pid), SIGTERM) == 0) ended.push_back(static_cast<pid_t>(pid));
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
