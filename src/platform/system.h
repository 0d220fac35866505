#ifndef PW_PLATFORM_SYSTEM_H_
#define PW_PLATFORM_SYSTEM_H_

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// The process's edges: arguments, environment, standard streams and the
// per-user folders. Texts are UTF-8 inside the program.
namespace pw::sys {

// The local date and time of `t` as the log writes it, "2006/01/02 15:04:05"
// (the day's calendar and time zone of this machine); safe on any thread.
std::string localClockText(std::time_t t);

// The command-line arguments without the program name.
std::vector<std::string> args(int argc, char** argv);
// The value of an environment variable; empty when unset.
std::string getenv(const std::string& name);
// The operating system's per-user cache folder (on Linux $XDG_CACHE_HOME,
// else $HOME/.cache; on Windows the local application-data folder).
std::pair<std::string, Error> userCacheDir();

// Write all of `data` to standard output / standard error. A process without
// such a stream drops the data; the result is false when the write failed or
// was short.
bool writeStdout(std::string_view data);
bool writeStderr(std::string_view data);

// Whether TCP listeners set SO_REUSEADDR: on POSIX it only lets a restarted
// service bind past old connections in TIME_WAIT; on Windows it would let
// another socket take the same port, so it stays off there.
bool reuseListenerAddress();

// Raises the process's soft limit of open descriptors to its hard limit (on
// Linux; Windows has no such limit for sockets and files): a service with
// many connections would otherwise refuse some at a limit the system lets
// it lift. A failure leaves the limit as it was.
void raiseOpenFileLimit();

// Makes a write to a pipe or socket whose reader has gone fail with an error
// instead of ending the process (SIGPIPE on POSIX); idempotent.
void ignoreBrokenPipes();

}  // namespace pw::sys

#endif  // PW_PLATFORM_SYSTEM_H_
