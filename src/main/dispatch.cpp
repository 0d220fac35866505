/*
 * Maps the first argument to a command function and turns the Error it returns into an exit
 * status. A named command gets the arguments after its name; when no name matches, serve gets the
 * whole list.
 */
#include "main/dispatch.h"

#include "addin/commands.h"
#include "base/build_info.h"
#include "base/error.h"
#include "base/format.h"
#include "main/control.h"
#include "main/diagnose_command.h"
#include "main/publisher_commands.h"
#include "main/serve.h"
#include "main/status_command.h"
#include "platform/system.h"

namespace pw {
namespace {

int finish(const Error& err) {
  if (!err) return 0;
  sys::writeStderr(format("错误: %s\n", err.text()));
  return 1;
}

}  // namespace

int runCommand(const std::vector<std::string>& args) {
  // Has to come before args[0] is read, which an empty list does not have.
  if (args.empty()) return finish(cmdServe({}));
  const std::string& first = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "serve") return finish(cmdServe(rest));
  if (first == "version" || first == "-version" || first == "--version") {
    sys::writeStdout(format("%s %s\n", kAppName, kBuildVersion));
    return 0;
  }
  if (first == "install-addon") return finish(cmdInstallAddon(rest));
  if (first == "remove-addon") return finish(cmdRemoveAddon(rest));
  // The publisher's commands.
  if (first == "keygen") return finish(cmdKeygen(rest));
  if (first == "release") return finish(cmdRelease(rest));
  // Starting and stopping the background service, for installers.
  if (first == "start") return finish(cmdStart(rest));
  if (first == "stop") return finish(cmdStop(rest));
  // Telling a person or a monitoring script what the service runs and why.
  if (first == "status") {
    auto [code, err] = cmdStatus(rest);
    // The command's own code is the exit status unless it failed; then finish prints the error and
    // gives 1.
    return err ? finish(err) : code;
  }
  if (first == "diagnose") return finish(cmdDiagnose(rest));
  // Passes `args`, not `rest`: the first argument is no command name here, so serve must see it
  // too.
  return finish(cmdServe(args));
}

}  // namespace pw
