#ifndef PW_MAIN_CONTROL_H_
#define PW_MAIN_CONTROL_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace pw {

// The `start` command: starts `serve` with the same flags (`args` are handed
// on unchanged) in a background process of its own and waits until it
// answers the single-instance probe on its port, on 127.0.0.1 or [::1].
// Success once it answers, or at once when an instance of this program
// already does (nothing is then started). An error, at once, when the
// service reports that it could not listen on one of the two addresses
// (another program holds the port there; the service is then ended), when
// the new process ends first, or when it does not answer in time (it is then
// ended too).
Error cmdStart(const std::vector<std::string>& args);

// The `stop` command: ends the processes of this user (and logon session)
// that run the executable given with -exe, by default this program's own,
// and waits until they are gone so that the file can be replaced. No
// process of another user or session and no other executable is touched;
// finding none is success.
Error cmdStop(const std::vector<std::string>& args);

}  // namespace pw

#endif  // PW_MAIN_CONTROL_H_
