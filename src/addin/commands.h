#ifndef PW_ADDIN_COMMANDS_H_
#define PW_ADDIN_COMMANDS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pw {

// Where a registration command writes: its success line goes to `out`, its
// warnings and the flag parser's messages and usage to `err`.
struct CommandStreams {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // The process's standard output and standard error.
  static CommandStreams standard();
};

// install-addon: registers the add-in in publish.xml (-publish, required),
// dropping the entries of its name and of its old names, and optionally
// cleans their cached authorisation entries (-authaddin). `args` follow the
// command word. A failed cleanup is a warning, not a failure.
Error cmdInstallAddon(const std::vector<std::string>& args);
Error cmdInstallAddon(const std::vector<std::string>& args, const CommandStreams& streams);

// remove-addon: takes the add-in and its old names out of publish.xml and
// optionally out of authaddin.json.
Error cmdRemoveAddon(const std::vector<std::string>& args);
Error cmdRemoveAddon(const std::vector<std::string>& args, const CommandStreams& streams);

}  // namespace pw

#endif  // PW_ADDIN_COMMANDS_H_
