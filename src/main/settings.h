#ifndef PW_MAIN_SETTINGS_H_
#define PW_MAIN_SETTINGS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags.h"
#include "main/serve.h"
#include "platform/policy.h"

namespace pw {

// Where a setting's value came from.
struct SettingOrigin {
  enum class Kind { kDefault, kFlag, kPolicy };
  Kind kind = Kind::kDefault;
  std::string where;  // kPolicy: the key or file that holds the value
};

template <class T>
struct Setting {
  T value{};
  SettingOrigin origin;
};

// What serve runs with: each flag's value, replaced by a policy's where an
// administrator set one. The settings no policy names keep their flags.
struct Settings {
  Setting<int64_t> port;
  Setting<std::string> upstream;
  Setting<std::string> cache;
  Setting<std::string> logPath;
  Setting<std::string> proxy;    // "auto", "direct" or a proxy's URL
  Setting<std::string> trust;    // key files, "," between them
  Setting<std::string> app;
  Setting<std::string> channel;
  Setting<std::chrono::nanoseconds> checkEvery;  // 0: no periodic checks
  Setting<bool> early;  // in every staged rollout at once
};

// The settings and what the log is to say about the policies, once it is
// open: every value taken from a policy with its place, every value
// ignored with its name and the reason, every place that could not be read.
struct SettingsRead {
  Settings settings;
  std::vector<std::string> notes;
};

// Settings from serve's flags (parsed by `set` and checked) and from
// `policies`: a policy value wins over the flag, and the first scope's over
// a later one's. A value that is malformed, of the wrong type or not one
// serve reads is ignored and noted.
SettingsRead readSettings(const FlagSet& set, const ServeFlags& flags, PolicySource& policies);

// The names of the policy values serve reads.
std::vector<std::string> policyNames();

}  // namespace pw

#endif  // PW_MAIN_SETTINGS_H_
