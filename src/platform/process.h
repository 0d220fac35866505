#ifndef PW_PLATFORM_PROCESS_H_
#define PW_PLATFORM_PROCESS_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// Other processes of this program: starting one that outlives its starter
// (the background service), the channel on which it tells its starter how
// its start went, and ending those that run a given executable (before that
// executable is replaced or removed).
namespace pw::sys {

// The full path of the running program's executable.
std::pair<std::string, Error> executablePath();

// A process started by startDetached(), watched until its starter lets go.
// Dropping the object neither waits for the process nor ends it.
class DetachedProcess {
 public:
  virtual ~DetachedProcess() = default;
  virtual int id() const = 0;
  // The exit status once the process has ended; no value while it runs.
  // Does not block.
  virtual std::optional<int> exitStatus() = 0;
  // Ends the process at once and waits for it.
  virtual void kill() = 0;

  // What the process wrote on its start report channel (see
  // openStartReport()), waiting up to `wait` for the first bytes. `closed`
  // is set once every writer has closed its end: the process closed it or
  // ended. A process started without the channel reports nothing and is
  // closed at once.
  struct Report {
    std::string bytes;
    bool closed = false;
  };
  virtual Report readReport(std::chrono::milliseconds wait) = 0;
};

// Starts `program` with `args` (without the program name) in `workDir`, in
// a process that keeps running when the caller ends: in a session of its
// own (POSIX) or outside the caller's job (Windows, where the job allows
// it), with standard input and output on the null device, no console, and
// no handle or descriptor of the caller's. With `withReport`, the process
// also gets the writing end of a start report channel, which the caller
// reads with readReport(); the process alone holds that end.
std::pair<std::unique_ptr<DetachedProcess>, Error> startDetached(const std::string& program,
                                                                 const std::vector<std::string>& args,
                                                                 const std::string& workDir,
                                                                 bool withReport = false);

// The writing end of a start report channel: a pipe that only the starter
// reads, so that it learns at once why a start fails instead of waiting for
// an answer that cannot come. Writes that fail (the starter has gone) are
// dropped; the destructor closes the end.
class StartReportChannel {
 public:
  virtual ~StartReportChannel() = default;
  virtual void write(std::string_view bytes) = 0;
};

// The channel this process was started with, or null when it was started
// without one. It is found through an environment variable, which is then
// removed, so that no process started from here inherits it.
std::unique_ptr<StartReportChannel> openStartReport();

// The environment variable through which startDetached() hands the started
// process the number of its channel's writing end.
inline constexpr char kStartReportVariable[] = "QUILLFEN_PAGEWICK_START_REPORT";

// Ends every process that runs the executable file at `exePath`, belongs to
// the calling user and (on Windows) to the caller's logon session, other
// than the calling process itself, and waits up to `timeout` for each to be
// gone. Processes of other users or sessions are never touched. Returns how
// many were ended; a missing file has no process and gives 0.
std::pair<int, Error> stopProcessesOf(const std::string& exePath, std::chrono::milliseconds timeout);

}  // namespace pw::sys

#endif  // PW_PLATFORM_PROCESS_H_
