#ifndef PW_PLATFORM_FS_H_
#define PW_PLATFORM_FS_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// File-system operations on UTF-8 path strings. Paths are the platform's
// own: on Windows the separator written is the backslash and both separators
// are accepted. Errors are SystemErrors naming the operation and the path.
namespace pw::fs {

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
// An open file keeps its directory from being renamed or removed: files are
// kept open only for as long as they are used.
inline constexpr bool kOpenFilesBlockRenames = true;
#else
inline constexpr char kSeparator = '/';
inline constexpr bool kOpenFilesBlockRenames = false;
#endif

// Lexical clean-up of a path by the platform's rules (see base/path_rules.h).
std::string clean(std::string_view path);
// Joins the non-empty elements with the separator and cleans the result; no
// element at all gives "".
std::string join(std::initializer_list<std::string_view> elements);
// The lexical parent: everything before the last separator, cleaned.
std::string dir(std::string_view path);

struct FileInfo {
  bool isDir = false;
  uint64_t size = 0;
  // The last change of the contents, in the platform's clock units, and the
  // file's identity where the platform gives it cheaply (the inode; 0 on
  // Windows): together with the size, what tells a replaced file.
  int64_t modified = 0;
  uint64_t id = 0;
};

// Looks a path up, following links. A missing entry is an error for which
// isNotExist() holds.
std::pair<FileInfo, Error> stat(const std::string& path);
// Whether the entry itself is a symbolic link (on Windows any reparse point:
// a symbolic link or a junction), without following it. False when there is
// no such entry.
bool isLink(const std::string& path);
// Reads a whole file.
std::pair<std::string, Error> readFile(const std::string& path);

// Wrapped by readRegular()'s refusals: "不是普通文件" for a link (on Windows
// any reparse point), a directory, a FIFO, a device or a socket where a
// regular file should be; "超过上限" for a file longer than the limit.
extern const Error errNotRegular;
extern const Error errTooLarge;
// Reads the regular file at `path` piece by piece, each piece handed to
// `take` with the file's size as first seen (an error `take` returns ends
// the read and is returned). A link at `path` is not followed, and a FIFO
// is not waited on: anything but a regular file is refused (errNotRegular),
// and so is a file of more than `limit` bytes (errTooLarge), before a byte
// is read and again while reading, should it grow. The errors name `path`.
Error readRegular(const std::string& path, uint64_t limit,
                  const std::function<Error(std::string_view piece, uint64_t size)>& take);
// The whole regular file at `path`, by readRegular().
std::pair<std::string, Error> readRegularFile(const std::string& path, uint64_t limit = UINT64_MAX);
// Whether a directory between `base` and `path` (which lies below it) is a
// symbolic link (on Windows any reparse point): `path` would then lead
// elsewhere. `base` itself and the last element are not looked at.
bool linkBetween(std::string_view base, std::string_view path);
// Whether there is an entry of any kind at `path`, not following a link
// (one whose target is missing counts). An error when that cannot be told.
std::pair<bool, Error> entryExists(const std::string& path);
// Makes a directory and every missing parent with permission bits `perm`.
Error makeDirs(const std::string& path, int perm);
// Removes a file or a directory tree; a missing path is no error.
Error removeAll(const std::string& path);
// Removes one file or empty directory.
Error remove(const std::string& path);
// How far a write or rename has reached stable storage when it returns.
enum class Flush {
  // Contents are flushed before the rename that publishes them, and the
  // rename itself after it: after a power cut the name holds all of its
  // contents or is still what it was.
  durable,
  // Left to the system's cache. For files that the caller flushes together
  // later (flushTree) before anything depends on them.
  deferred,
};

// Renames, replacing an existing file at `to`. With Flush::durable the new
// name is on stable storage when the call returns.
Error rename(const std::string& from, const std::string& to, Flush flush = Flush::deferred);

// Gives the existing file `from` the second name `to` (a hard link; both
// names then show the same bytes), never replacing an entry at `to`. Fails
// where the file system has no such links or the names lie on different
// volumes; the caller then copies. With Flush::durable the new name is on
// stable storage when the call returns.
Error hardLink(const std::string& from, const std::string& to, Flush flush = Flush::deferred);

// Flushes the entries of a directory (renames, new and removed names in it)
// to stable storage. On Windows the file system journals these itself and
// durable renames are written through, so there is nothing to do there.
Error flushDir(const std::string& path);
// Flushes every file below `dir` and every directory from `dir` down. The
// first error is returned; the flushing goes on past it.
Error flushTree(const std::string& dir);

struct DirEntry {
  std::string name;
  bool isDir = false;   // a directory itself, not a link to one
  bool isLink = false;  // a symbolic link (on Windows any reparse point)
};
// The entries of a directory, in ascending name order.
std::pair<std::vector<DirEntry>, Error> listDir(const std::string& path);

// The one way files are written (the log excepted): the contents go to a new
// ".tmp..<random>" file beside the target, made exclusively, which is then
// renamed onto the target, with up to 10 attempts 100 ms apart. Missing
// parent directories are made (0755). On every way out the temporary file is
// gone, and the target is untouched unless the rename succeeded.
// Flush::durable (the default) flushes the contents before the rename and
// the directory (with any directories it had to make) after it.
Error writeFileAtomic(const std::string& path, std::string_view contents, int perm,
                      Flush flush = Flush::durable);

// Writes a new file at `path`, whole or not at all, as writeFileAtomic()
// does, except that the file gets its name only where no entry of any kind
// has it (a link included, even one whose target is missing): nothing there
// is replaced or written through (errc::file_exists). Always durable.
Error writeFileNew(const std::string& path, std::string_view contents, int perm);

// True for the names of writeFileAtomic's temporary files. They hold "..",
// which no request path or listed file may hold, so none is an add-in file.
bool isTempFileName(std::string_view name);

// A file opened for appending, shared with readers in other processes. Used
// only for the log.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();
  // Opens (creating with 0644) for appending.
  Error open(const std::string& path);
  // Writes all of `data`; false on a failed or short write.
  bool write(std::string_view data);
  void close();

 private:
  intptr_t handle_ = -1;
};

}  // namespace pw::fs

#endif  // PW_PLATFORM_FS_H_
