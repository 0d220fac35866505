#ifndef PW_PLATFORM_POLICY_H_
#define PW_PLATFORM_POLICY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// Settings that an administrator imposes on the service: on Windows the
// policy keys of the registry (from the program's ADMX templates or
// `reg add`), on Linux one machine-wide JSON file. Only read here; which
// names count and what their values must be is the reader's business.
namespace pw {

// One value as the system holds it.
struct PolicyValue {
  enum class Kind {
    kText,      // REG_SZ, REG_EXPAND_SZ (not expanded); a JSON string
    kTextList,  // REG_MULTI_SZ; a JSON array of strings
    kNumber,    // REG_DWORD, REG_QWORD; a JSON integer
    kOther,     // anything else: `text` names the type
  };
  Kind kind = Kind::kOther;
  std::string text;
  std::vector<std::string> texts;
  int64_t number = 0;
};

// The values of one place policies are kept in.
struct PolicyScope {
  std::string where;  // the key or the file, as the log names it
  std::vector<std::pair<std::string, PolicyValue>> values;  // names as stored
  Error err;  // the place is there but could not be read; `values` is empty
};

// Where the service's policies come from. A test passes its own.
class PolicySource {
 public:
  virtual ~PolicySource() = default;
  // Every scope, the one whose values win first. A scope that is not there
  // has no values and no error.
  virtual std::vector<PolicyScope> scopes() = 0;
};

// This system's policies: HKLM, then HKCU,
// "Software\Policies\Quillfen\PageWick" (Windows); the file
// kPolicyFilePath (elsewhere).
std::unique_ptr<PolicySource> systemPolicySource();

// The machine-wide policy file outside Windows.
inline constexpr std::string_view kPolicyFilePath = "/etc/quillfen-pagewick/policy.json";

// Reads the policy file's bytes: one JSON object whose members are the
// values. `where` names the file in the scope.
PolicyScope readPolicyJson(std::string where, std::string_view bytes);

}  // namespace pw

#endif  // PW_PLATFORM_POLICY_H_
