#ifndef PW_MAIN_DIAGNOSE_COMMAND_H_
#define PW_MAIN_DIAGNOSE_COMMAND_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pw {

// How many of the log's last lines a report holds.
inline constexpr size_t kReportLogLines = 500;

// The `diagnose` command: writes one UTF-8 text file for a support ticket
// (-out): the service's status (or, with none answering, what a start would
// serve), the settings in force, every version in the cache with each of its
// files checked against the version's record and manifest, the proxy
// settings as the program reads them, and the log's last lines. The user
// name and password of every URL in it are "***". Works with the service
// stopped: the cache and log are then the ones -cache and -log name.
Error cmdDiagnose(const std::vector<std::string>& args);

// The last `n` lines of the log at `path`, its older generation (PATH.1)
// first when the file itself holds fewer; each ends with a line feed.
std::string lastLogLines(const std::string& path, size_t n);

}  // namespace pw

#endif  // PW_MAIN_DIAGNOSE_COMMAND_H_
