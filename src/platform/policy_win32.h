#ifndef PW_PLATFORM_POLICY_WIN32_H_
#define PW_PLATFORM_POLICY_WIN32_H_

#include <windows.h>

#include <string>

#include "platform/policy.h"

namespace pw {

// Every value of the key `subkey` under `root` (named `rootName` in the
// scope's place). A key that is not there gives no values and no error.
PolicyScope readPolicyKey(HKEY root, const std::string& rootName, const std::wstring& subkey);

}  // namespace pw

#endif  // PW_PLATFORM_POLICY_WIN32_H_
