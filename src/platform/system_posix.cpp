#include "platform/system.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace pw::sys {
namespace {

// Writes all of `data` to `fd`, resuming after signals and short writes.
bool writeAll(int fd, std::string_view data) {
  // A closed pipe on a standard stream must give a failed write, not end the
  // process with SIGPIPE.
  ignoreBrokenPipes();

  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A stream left in non-blocking mode by another process: wait for room.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> args(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

std::string getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

std::pair<std::string, Error> userCacheDir() {
  std::string dir = getenv("XDG_CACHE_HOME");
  if (!dir.empty()) return {dir, Error()};
  std::string home = getenv("HOME");
  if (home.empty()) return {"", newError("neither $XDG_CACHE_HOME nor $HOME are defined")};
  return {home + "/.cache", Error()};
}

bool writeStdout(std::string_view data) { return writeAll(STDOUT_FILENO, data); }

bool writeStderr(std::string_view data) { return writeAll(STDERR_FILENO, data); }

bool reuseListenerAddress() { return true; }

void raiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string localClockText(std::time_t t) {
  std::tm local{};
  if (!::localtime_r(&t, &local)) return "1970/01/01 00:00:00";
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

}  // namespace pw::sys
