#ifndef PW_ADDIN_BACKUP_H_
#define PW_ADDIN_BACKUP_H_

#include <string>

namespace pw {

// The name of a timestamped backup of an office-suite file:
// "PATH.bak-YYYYMMDD-HHMMSS" in local time.
std::string backupPath(const std::string& path);

}  // namespace pw

#endif  // PW_ADDIN_BACKUP_H_
