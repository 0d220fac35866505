#ifndef PW_CACHE_LAYOUT_H_
#define PW_CACHE_LAYOUT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace pw {

// Every name the cache has on disk, made and recognised here and nowhere
// else. The download and its switch, the recovery at start-up and the
// clean-up all go through it: what a crash leaves is found by the names
// that the writer used.
//
//   <root>/live               the content served while no version is active
//   <root>/current.txt        the active version's name and "\n"
//   <root>/versions/<v>       a complete version: its files and ".complete"
//   <root>/versions/<v>.tmp   a download of <v> being staged
//   <root>/versions/<v>.old   <v>'s previous copy, moved aside during a swap
//   <root>/release-sequence   the highest release sequence number the
//                             cache has switched to while keys were trusted
//   <root>/install-id         this installation's random id (staged rollouts)
//   <file>.meta               a cached file's content type, beside it
//   <v>/.files..json          a version's listed files and their validators
//   <v>/.release..json        the release manifest it came with, as received
//   <v>/.release..sig         the signatures that a trusted key verified
//   .tmp..<number>            a temporary file of an atomic write
//
// The ".." in the names of a version's own files and of temporary files
// keeps them apart from every add-in file's name, which never holds "..";
// a release may not list a file that the cache's names would shadow (its
// marker, or a name ending in ".meta").
//
// The cache's own directories ("live", "versions" and the directories in
// it) are never used through a symbolic link: a link there could lead the
// stores and the clean-up to another part of the disk.
class Layout {
 public:
  explicit Layout(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }
  std::string live() const;
  std::string record() const;  // current.txt
  std::string versions() const;
  // `v` passes safeVer.
  std::string versionDir(std::string_view v) const;
  std::string stagingDir(std::string_view v) const;
  std::string displacedDir(std::string_view v) const;

  // The version that "current.txt" names (white space around it trimmed),
  // or "" when it names none: missing, unreadable, or no version name.
  std::string recordedVersion() const;
  // Makes `v` the recorded version, on the disk when this returns.
  Error recordVersion(std::string_view v) const;

  std::string sequenceRecord() const;  // release-sequence
  // The recorded sequence number; 0 when none is recorded or the record
  // cannot be read.
  uint64_t recordedSequence() const;
  // Records `n`, on the disk when this returns.
  Error recordSequence(uint64_t n) const;

  std::string installIdFile() const;  // install-id
  // This installation's id, 32 lower-case hexadecimal digits of 16 random
  // bytes: made and written (atomically) the first time it is asked for,
  // and the same from then on. A file that holds no such id is replaced.
  std::pair<std::string, Error> installId() const;

  // A content directory of the cache (`dir`, and "versions" for a directory
  // in it) reached through a symbolic link: the error that refuses its use,
  // else none.
  Error refuseLinked(const std::string& dir) const;

  // Writes the marker that makes a staged directory complete.
  static Error markComplete(const std::string& dir);
  static std::string companionOf(std::string_view file);
  static bool isTemporary(std::string_view name);
  // A content directory's own records (version_files.h).
  static std::string filesRecordOf(std::string_view dir);
  static std::string manifestOf(std::string_view dir);
  static std::string signaturesOf(std::string_view dir);
  // Whether a listed file at request path `p` would be shadowed by a name
  // of the cache's own: the marker at the top, or a companion's name (in
  // any letter case, as Windows compares names).
  static bool shadowsOwnName(std::string_view p);

 private:
  std::string root_;
};

// The version-name rule: 1 to 64 of A-Z a-z 0-9 . _ -, other than "." and
// "..", and no name that Windows would open as something else (a device such
// as CON or nul.txt, or "x." for "x"), on every platform: each such name is
// a directory under "versions".
bool safeVer(std::string_view name);

// Whether the version directory holds its completion marker (".complete",
// any entry but a directory).
bool dirComplete(const std::string& dir);

}  // namespace pw

#endif  // PW_CACHE_LAYOUT_H_
