#ifndef PW_MAIN_DISPATCH_H_
#define PW_MAIN_DISPATCH_H_

#include <string>
#include <vector>

namespace pw {

// Picks the command from the first argument, runs it, and returns the exit
// status: 0 on success, 1 after printing "错误: <text>" for a failed command.
int runCommand(const std::vector<std::string>& args);

}  // namespace pw

#endif  // PW_MAIN_DISPATCH_H_
