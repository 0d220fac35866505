#ifndef PW_ADDIN_AUTHADDIN_H_
#define PW_ADDIN_AUTHADDIN_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pw {

// Deletes the office suite's cached authorisation entries for the add-in
// names in `names` (exact strings) from the "et" object of the JSON file at
// `path`, repairs that object's "namelist" and rewrites the file, after a
// timestamped backup "PATH.bak-YYYYMMDD-HHMMSS" of the bytes as read.
//
// Conservative: a file that is missing, is not a JSON object (a byte-order
// mark included), has no object "et" or holds no matching entry is left
// untouched, without a backup, and that is success. Errors: a read failure
// other than a missing file, and a failure to write the new file.
Error cleanAuthaddin(const std::string& path, const std::set<std::string>& names);

// The rewrite of cleanAuthaddin on the file's bytes: the new document, or
// nothing when the file is to be left untouched.
std::optional<std::string> cleanedAuthaddin(std::string_view bytes, const std::set<std::string>& names);

}  // namespace pw

#endif  // PW_ADDIN_AUTHADDIN_H_
