#ifndef PW_BASE_FLAGS_H_
#define PW_BASE_FLAGS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pw {

// "flag: help requested": returned by parse() for -h or -help when no flag of
// that name is defined.
extern const Error errHelp;

// A set of command-line flags: texts, integers, spans of time and switches. A mistake is
// returned as an error with its message, never ends the process.
//
// A flag is "-name" or "--name", with its value joined by "=" or as the next
// argument. Parsing stops before the first argument that is not a flag (a
// lone "-" is not one) or right after "--". A parse failure writes its
// message on a line of its own and then the usage to the output, and is
// returned as an error with that message as its text.
//
// Not safe for concurrent use. The references returned by the define calls
// stay valid as long as the set lives.
class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // The output defaults to standard error.
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag and returns the place that holds its value (the default
  // until parse() sets it). A name is defined at most once, does not begin
  // with "-" and holds no "="; breaking that is a programming error and ends
  // the process.
  std::string& defineString(const std::string& name, std::string defaultValue, std::string usage);
  int64_t& defineInt(const std::string& name, int64_t defaultValue, std::string usage);
  // A text flag that may be given several times: each value is appended,
  // in the order given. Empty until parse(); the listing names its type
  // "value".
  std::vector<std::string>& defineStringList(const std::string& name, std::string usage);
  // A span of time: a decimal number with a unit, or several ("4h",
  // "1h30m", "1.5s", "300ms"; units ns, us, ms, s, m, h), or "0". The
  // listing shows the default as given.
  std::chrono::nanoseconds& defineDuration(const std::string& name, std::string defaultText, std::string usage);
  // A switch: "-name" alone sets it; "-name=true" and "-name=false" (also
  // 1, 0, t, f, TRUE, False...) set it as given. It never takes the next
  // argument as its value. The listing names no type.
  bool& defineBool(const std::string& name, bool defaultValue, std::string usage);

  // Where messages and the usage go.
  void setOutput(Output output) { output_ = std::move(output); }

  // Parses `args` (without the program or command name). Returns errHelp for
  // a help request, another error for a malformed or unknown argument.
  Error parse(const std::vector<std::string>& args);

  // Whether the command line gave the flag `name` (as against its default).
  bool given(const std::string& name) const;

  // The arguments left after parsing: from the first non-flag on.
  const std::vector<std::string>& args() const { return rest_; }

  // "Usage of NAME:\n" (or "Usage:\n" without a name) and the defaults.
  std::string usage() const;
  // One entry per flag, in byte order of the names, with its default.
  std::string defaults() const;

  const std::string& name() const { return name_; }

 private:
  struct Flag;

  Flag& define(const std::string& name, std::unique_ptr<Flag> flag);
  // Parses one argument off the front of rest_; false when parsing is over.
  bool parseOne(Error& err);
  Error fail(std::string message);

  std::string name_;
  Output output_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

// Reads a span of time as defineDuration() takes it.
Error parseDuration(std::string_view text, std::chrono::nanoseconds& value);
// A span of time as parseDuration() reads it, in whole units: "4h",
// "1h30m", "2m5s", "300ms", "0".
std::string durationText(std::chrono::nanoseconds d);

// A signed 64-bit integer as flags take it: an optional sign, then decimal, or a
// base prefix 0x, 0o, 0b (either case) or a bare leading 0 for octal, with
// "_" between digits. The error text is "parse error" or "value out of range".
Error parseInt64(std::string_view text, int64_t& value);

}  // namespace pw

#endif  // PW_BASE_FLAGS_H_
