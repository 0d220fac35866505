#ifndef PW_PLATFORM_FS_PRIMITIVES_H_
#define PW_PLATFORM_FS_PRIMITIVES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

// The small per-OS operations under the portable parts of fs (makeDirs and
// writeFileAtomic in fs_common.cpp). Each OS file (fs_posix.cpp, later
// fs_win32.cpp) defines them. Internal to the platform layer and its tests.
namespace pw::fs::detail {

// An open file of the OS; -1 when none.
using Handle = intptr_t;
inline constexpr Handle kNoHandle = -1;

// Makes one directory; its parent must exist.
Error makeDir(const std::string& path, int perm);
// Creates a new file for writing, failing with errc::file_exists when the
// name is taken: an existing file is never opened. When `perm` gives group
// and others nothing, nobody but the owner can open the file from the
// moment it exists (a private key is written this way).
std::pair<Handle, Error> createExclusive(const std::string& path, int perm);
// Writes all of `data`, continuing after short writes.
Error writeAll(Handle file, const std::string& path, std::string_view data);
Error setPermissions(Handle file, const std::string& path, int perm);
Error closeFile(Handle file, const std::string& path);
// Flushes an open file's contents to stable storage.
Error flushFile(Handle file, const std::string& path);
// Flushes the contents of a file by its name (opened for that moment).
Error flushFileAt(const std::string& path);

// Gives the file `from` the name `to` only where no entry of any kind has
// it (a dangling link included), removing the name `from`; fails with
// errc::file_exists otherwise, and never follows or replaces what is there.
Error renameNoReplace(const std::string& from, const std::string& to);
// Opens the regular file at `path` for reading, not following a link at
// `path` itself and not waiting on a FIFO; anything but a regular file is
// notRegular(path). `size` gets the file's size.
std::pair<Handle, Error> openRegular(const std::string& path, uint64_t& size);
// Reads up to `size` bytes; 0 at the end of the file.
std::pair<size_t, Error> readSome(Handle file, const std::string& path, char* buffer, size_t size);
// The errors of readRegular(), naming the path.
Error notRegular(const std::string& path);
Error tooLarge(const std::string& path, uint64_t size, uint64_t limit);

// The random numbers of temporary file names. Tests replace the source to
// force name collisions; an empty function restores the default.
uint64_t nextTempNumber();
void setTempNumberSource(std::function<uint64_t()> source);

}  // namespace pw::fs::detail

#endif  // PW_PLATFORM_FS_PRIMITIVES_H_
