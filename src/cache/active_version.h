#ifndef PW_CACHE_ACTIVE_VERSION_H_
#define PW_CACHE_ACTIVE_VERSION_H_

#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace pw {

// The version being served and its content directory: the empty name and
// "live" under the cache root, or a complete version under "versions".
//
// Thread safety: both fields are guarded by `mu_`, held shared only to copy
// them and exclusively only to replace them together. No file or network
// work is done under it.
class ActiveVersion {
 public:
  // Sets the active version from the cache as a service start finds it:
  // "live" (made if missing) unless "current.txt" names a complete version.
  // Never fails; every problem leaves the service on "live".
  void load(const std::string& cacheRoot);

  // A consistent copy of the version name and its directory.
  std::pair<std::string, std::string> snapshot() const;

  // Makes `version` in `dir` the active one; `dir` holds its marker.
  void switchTo(std::string version, std::string dir);

 private:
  mutable std::shared_mutex mu_;
  std::string version_;  // "" or a name passing safeVer
  std::string dir_;      // "live" under the cache root, or versions/<version_>
};

// The version-name rule: 1 to 64 of A-Z a-z 0-9 . _ -, other than "." and "..".
bool safeVer(std::string_view name);

// Whether the version directory holds its completion marker (".complete",
// any entry but a directory).
bool dirComplete(const std::string& dir);

}  // namespace pw

#endif  // PW_CACHE_ACTIVE_VERSION_H_
