#ifndef PW_PLATFORM_PROCESS_H_
#define PW_PLATFORM_PROCESS_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

// Other processes of this program: starting one that outlives its starter
// (the background service) and ending those that run a given executable
// (before that executable is replaced or removed).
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
};

// Starts `program` with `args` (without the program name) in `workDir`, in
// a process that keeps running when the caller ends: in a session of its
// own (POSIX) or outside the caller's job (Windows, where the job allows
// it), with standard input and output on the null device, no console, and
// no handle or descriptor of the caller's.
std::pair<std::unique_ptr<DetachedProcess>, Error> startDetached(const std::string& program,
                                                                 const std::vector<std::string>& args,
                                                                 const std::string& workDir);

// Ends every process that runs the executable file at `exePath`, belongs to
// the calling user and (on Windows) to the caller's logon session, other
// than the calling process itself, and waits up to `timeout` for each to be
// gone. Processes of other users or sessions are never touched. Returns how
// many were ended; a missing file has no process and gives 0.
std::pair<int, Error> stopProcessesOf(const std::string& exePath, std::chrono::milliseconds timeout);

}  // namespace pw::sys

#endif  // PW_PLATFORM_PROCESS_H_
