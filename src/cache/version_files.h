#ifndef PW_CACHE_VERSION_FILES_H_
#define PW_CACHE_VERSION_FILES_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cache/release.h"
#include "cache/release_manifest.h"

// What a version's directory is known to hold, kept with the version so
// that the directory only ever holds that version: the files its download
// listed, the validators the upstream gave with each (for the next
// download's conditional requests), and the release manifest it came with
// (the size and SHA-256 of every file). Written into the staging directory
// before its marker, so it swaps in with the version; read when the version
// becomes the active one.
namespace pw {

// One listed file of a version: its request path ("/" first) and the
// validators of the answer that brought it ("" when the upstream gave none).
struct ListedFile {
  std::string path;
  std::string etag;
  std::string lastModified;

  bool operator==(const ListedFile&) const = default;
};

class VersionFiles {
 public:
  // Nothing known: "live", or a version made before versions kept their
  // files' record.
  VersionFiles() = default;
  VersionFiles(std::vector<ListedFile> listed, std::optional<Release> release);
  // The look-up tables point into the manifest.
  VersionFiles(const VersionFiles&) = delete;
  VersionFiles& operator=(const VersionFiles&) = delete;

  // Reads the records in the content directory `dir`. What cannot be read
  // counts as unknown; never fails.
  static std::shared_ptr<const VersionFiles> load(const std::string& dir);
  // Writes the records into `dir` (a staging directory), each on the disk
  // when this returns.
  Error write(const std::string& dir) const;

  // Whether the version's files are known at all.
  bool known() const { return known_; }
  const std::vector<ListedFile>& listed() const { return listed_; }
  // The listed file for request path `p`, or null.
  const ListedFile* find(std::string_view p) const;
  bool lists(std::string_view p) const { return find(p) != nullptr; }

  const std::optional<Release>& release() const { return release_; }
  // The manifest's entry for request path `p`, or null (also without a
  // manifest).
  const ReleaseFile* entry(std::string_view p) const;
  // A manifest entry with the same contents as `file` (size and SHA-256),
  // or null.
  const ReleaseFile* sameContent(const ReleaseFile& file) const;

 private:
  bool known_ = false;
  std::vector<ListedFile> listed_;
  std::unordered_map<std::string, size_t> byPath_;  // request path -> index in listed_
  std::optional<Release> release_;
  std::unordered_map<std::string, const ReleaseFile*> entries_;    // request path -> manifest entry
  std::unordered_map<std::string, const ReleaseFile*> byContent_;  // size + digest -> manifest entry
};

// The request path of a manifest entry: "/" and its path.
std::string requestPathOf(const ReleaseFile& file);

}  // namespace pw

#endif  // PW_CACHE_VERSION_FILES_H_
