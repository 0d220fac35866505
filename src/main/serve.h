#ifndef PW_MAIN_SERVE_H_
#define PW_MAIN_SERVE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/default_port.h"
#include "base/error.h"
#include "base/flags.h"
#include "server/status_handler.h"

namespace pw {

struct Settings;
struct SettingsRead;
class PolicySource;

// The settings as status shows them: no password, key files by their names.
std::vector<ShownSetting> shownSettings(const Settings& s);
// What a start without flags would run with: the defaults and `policies`.
SettingsRead settingsOfAPlainStart(PolicySource& policies);

// The `serve` command: parses its flags, opens the log, makes sure no other
// instance answers on the port, then serves the cache on 127.0.0.1 and [::1]
// until a listener fails. Returns success only when another instance of this
// program already serves the port.
Error cmdServe(const std::vector<std::string>& args);

// serve's flags, defined on `flags`. `start` defines the same ones, so
// that a mistake shows before it hands the arguments on to serve.
struct ServeFlags {
  int64_t& port;
  std::string& upstream;
  std::string& cache;
  std::string& logPath;
  std::string& proxy;    // "auto", "direct" or a proxy's URL
  std::string& trust;    // public key files of trusted publishers, "," between them
  std::string& app;      // the add-in whose releases are taken (with -trust)
  std::string& channel;  // the release channel taken (with -trust)
  std::chrono::nanoseconds& checkEvery;  // between the service's own checks; 0: none
  bool& early;  // in every staged rollout at once, whatever its share
};
ServeFlags defineServeFlags(FlagSet& flags);
// The check of the parsed values that the flag parser cannot make.
Error checkServeFlags(const ServeFlags& flags);
// The span between the service's own checks: 0 (none) or at least 1 s.
Error checkCheckEvery(std::chrono::nanoseconds every);

// The single-instance probe: GET http://127.0.0.1:PORT/__health within 1 s
// (or on another loopback address, `host`). Nothing answering: not running,
// no error. A health document naming this program: running. Any other
// answer: not running, with the error "端口 PORT 已被其他程序占用".
std::pair<bool, Error> alreadyRunning(int port, const std::string& host = "127.0.0.1");

// Whether `body` starts with one JSON value that is an object whose "app"
// member is this program's name, read as earlier releases of this program
// read it, into a record with one text field: the first value counts and what follows is
// ignored; the key matches without regard to letter case, the last match
// wins, a null is skipped; any other type is an error.
bool healthNamesThisApp(std::string_view body);

}  // namespace pw

#endif  // PW_MAIN_SERVE_H_
