#ifndef PW_ADDIN_ADDIN_FILES_H_
#define PW_ADDIN_ADDIN_FILES_H_

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

// Finding the office suite's add-in list and authorisation cache in a
// user's profile, for an installation that is not told where they are. The
// suite keeps them a few folder levels below the user's roaming application
// data folder; the rule is the setup's, so both packages pick the same files.
namespace pw {

// How many folder levels below the searched folder the search goes.
inline constexpr int kAddinSearchDepth = 4;

// Every file named `name` in `root` and in its folders down to `depth`
// levels below it: a folder's own file first, then its folders in name
// order. Links to folders are not followed; unreadable folders are skipped.
std::vector<std::string> findFilesBelow(const std::string& root, const std::string& name, int depth);

// The one publish.xml below `appData`; none or several is an error that
// names where it searched or what it found, and how to choose.
std::pair<std::string, Error> findPublishXml(const std::string& appData);

// The authaddin.json to clean with the add-in list `publish`: the one beside
// it, else the only one below `appData`, else "" (none); several elsewhere
// and none beside it is an error that names them.
std::pair<std::string, Error> findAuthaddinJson(const std::string& appData, const std::string& publish);

}  // namespace pw

#endif  // PW_ADDIN_ADDIN_FILES_H_
