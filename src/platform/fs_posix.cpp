// fs on POSIX systems: paths are byte strings handed to the system as they are.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file_modes.h"
#include "platform/fs.h"
#include "platform/fs_primitives.h"

namespace pw::fs {
namespace {

// Carries out the file operations through POSIX system calls and turns each failure into an Error
// naming the operation and the path. The state they share is errno, so an error is built right
// after the failing call, before a close() can overwrite it. Functions that open a descriptor
// close it before returning, except those that hand it on: AppendFile::open, createExclusive and
// openRegular. An atomic write runs the detail functions in a fixed order: createExclusive,
// writeAll, setPermissions, flushFile when durable, closeFile, and then the step that gives the
// file its name.
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

Error failure(const char* op, const std::string& path) { return systemError(op, path, lastError()); }

// Writes all of `data` to `fd`, continuing after short writes and signals.
std::error_code writeFully(int fd, std::string_view data) {
  // Empty data makes no system call and counts as success.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    // A write that takes nothing while data remains would repeat forever, so it ends as an I/O
    // error.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    // With 10 bytes to write and 4 taken, the next round starts at the fifth byte with 6 left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::error_code();
}

int toFd(detail::Handle h) { return static_cast<int>(h); }

}  // namespace

std::pair<FileInfo, Error> stat(const std::string& path) {
  struct ::stat st {};
  // This follows links, so a dangling link fails here although isLink() and entryExists() both
  // report it.
  if (::stat(path.c_str(), &st) != 0) return {FileInfo(), failure("stat", path)};
  FileInfo info;
  info.isDir = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005. The cast comes first so that the
  // product is computed in 64 bits.
  info.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.id = static_cast<uint64_t>(st.st_ino);
  return {info, Error()};
}

bool isLink(const std::string& path) {
  struct ::stat st {};
  // A path that cannot be looked up counts as no link; the caller gets no error.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::pair<std::string, Error> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::string(), failure("open", path)};
  std::string data;
  struct ::stat st {};
  // The size is only a hint for the reservation. The loop reads until read() returns 0, so a file
  // that grows or reports size 0 still comes back whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = failure("read", path);
      ::close(fd);
      // Pieces read before the failure are dropped; the caller never gets part of a file.
      return {std::string(), err};
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(data), Error()};
}

std::pair<bool, Error> entryExists(const std::string& path) {
  struct ::stat st {};
  // lstat() looks at the entry itself, so a dangling link exists here.
  if (::lstat(path.c_str(), &st) == 0) return {true, Error()};
  // Only ENOENT means absent. A file standing in the place of a parent folder gives ENOTDIR, which
  // is returned as an error.
  if (errno == ENOENT) return {false, Error()};
  return {false, failure("stat", path)};
}

Error removeAll(const std::string& path) {
  if (path.empty()) return Error();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path), ec);
  // A path that is already gone is the wanted result, not a failure.
  if (ec && ec != std::errc::no_such_file_or_directory) return systemError("remove", path, ec);
  return Error();
}

Error remove(const std::string& path) {
  // A directory fails here and falls through to rmdir(), which removes it only when empty.
  if (::unlink(path.c_str()) == 0) return Error();
  std::error_code unlinkErr = lastError();
  if (::rmdir(path.c_str()) == 0) return Error();
  // A directory reports the rmdir error, anything else the unlink error.
  std::error_code rmdirErr = lastError();
  return systemError("remove", path, rmdirErr == std::errc::not_a_directory ? unlinkErr : rmdirErr);
}

Error rename(const std::string& from, const std::string& to, Flush flush) {
  if (::rename(from.c_str(), to.c_str()) != 0) return systemError("rename", from + " " + to, lastError());
  if (flush == Flush::deferred) return Error();
  // Both directories' entries changed; one flush when they are the same.
  Error err = flushDir(dir(to));
  if (dir(from) != dir(to)) {
    Error fromErr = flushDir(dir(from));
    // The first flush error wins. By now the rename has happened, so an error from here does not
    // mean that the old name is still in place.
    if (!err) err = fromErr;
  }
  return err;
}

Error hardLink(const std::string& from, const std::string& to, Flush flush) {
  if (::link(from.c_str(), to.c_str()) != 0) return systemError("link", from + " " + to, lastError());
  // Linking adds an entry only beside `to`, so the directory of `from` needs no flush.
  return flush == Flush::durable ? flushDir(dir(to)) : Error();
}

Error flushDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure("open", path);
  Error err;
  if (::fsync(fd) != 0) err = failure("fsync", path);
  ::close(fd);
  return err;
}

std::pair<std::vector<DirEntry>, Error> listDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return {{}, failure("open", path)};
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir() returns null both at the end and on failure; only an errno cleared beforehand
    // tells the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        Error err = failure("readdirent", path);
        ::closedir(d);
        return {{}, err};
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    bool isLink = e->d_type == DT_LNK;
    // Some file systems leave the type unknown. The entry is then looked up without following
    // links; one that cannot be examined is listed as neither directory nor link.
    if (e->d_type == DT_UNKNOWN) {
      struct ::stat st {};
      const bool seen = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      isDir = seen && S_ISDIR(st.st_mode);
      isLink = seen && S_ISLNK(st.st_mode);
    }
    entries.push_back(DirEntry{std::move(name), isDir, isLink});
  }
  ::closedir(d);
  // The system gives entries in no fixed order; sorting by name makes the listing repeatable.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {std::move(entries), Error()};
}

AppendFile::~AppendFile() { close(); }

Error AppendFile::open(const std::string& path) {
  // An earlier file is closed first, so if this open fails the object is left closed and write()
  // returns false.
  close();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return failure("open", path);
  handle_ = fd;
  return Error();
}

bool AppendFile::write(std::string_view data) {
  if (handle_ < 0) return false;
  // An empty error code means success, hence the negation. After false, a first part of the data
  // may already be in the file.
  return !writeFully(toFd(handle_), data);
}

void AppendFile::close() {
  if (handle_ < 0) return;
  ::close(toFd(handle_));
  handle_ = -1;
}

namespace detail {

Error makeDir(const std::string& path, int perm) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) == 0) return Error();
  return failure("mkdir", path);
}

// Always 0600 at first, whatever the umask allows: setPermissions() gives
// the file its bits before it gets its name.
std::pair<Handle, Error> createExclusive(const std::string& path, int) {
  // O_EXCL makes a taken name fail with EEXIST, the one error on which createTemp() draws another
  // number.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {kNoHandle, failure("open", path)};
  return {fd, Error()};
}

std::pair<Handle, Error> openRegular(const std::string& path, uint64_t& size) {
  // O_NOFOLLOW refuses a link at `path` itself; O_NONBLOCK keeps a FIFO
  // from waiting for a writer (regular files read the same with it).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // ELOOP: a link; ENXIO: a socket, or a device without a driver.
    if (errno == ELOOP || errno == ENXIO) return {kNoHandle, notRegular(path)};
    return {kNoHandle, failure("open", path)};
  }
  struct ::stat st {};
  Error err;
  // Checking the descriptor rather than the path ensures that the file examined is the one later
  // read.
  if (::fstat(fd, &st) != 0) {
    err = failure("stat", path);
  } else if (!S_ISREG(st.st_mode)) {
    err = notRegular(path);
  }
  if (err) {
    ::close(fd);
    return {kNoHandle, err};
  }
  // Set only on success; on an error the caller's value stays as it was.
  size = static_cast<uint64_t>(st.st_size);
  return {fd, Error()};
}

std::pair<size_t, Error> readSome(Handle file, const std::string& path, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(toFd(file), buffer, size);
    // May be fewer bytes than asked for; only 0 marks the end.
    if (n >= 0) return {static_cast<size_t>(n), Error()};
    if (errno != EINTR) return {0, failure("read", path)};
  }
}

Error renameNoReplace(const std::string& from, const std::string& to) {
  // A hard link never replaces an entry at its new name, nor follows one.
  if (::link(from.c_str(), to.c_str()) != 0) return systemError("link", from + " " + to, lastError());
  (void)::unlink(from.c_str());
  return Error();
}

Error writeAll(Handle file, const std::string& path, std::string_view data) {
  if (std::error_code ec = writeFully(toFd(file), data)) return systemError("write", path, ec);
  return Error();
}

Error setPermissions(Handle file, const std::string& path, int perm) {
  // Unlike the mode given to open(), fchmod() is not cut down by the umask, so the file gets
  // exactly `perm`.
  if (::fchmod(toFd(file), static_cast<mode_t>(perm)) == 0) return Error();
  return failure("chmod", path);
}

Error flushFile(Handle file, const std::string& path) {
  if (::fsync(toFd(file)) == 0) return Error();
  return failure("fsync", path);
}

Error flushFileAt(const std::string& path) {
  // Read access is enough for fsync() here, so files without the owner-write bit can be flushed
  // too.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure("open", path);
  Error err = flushFile(fd, path);
  ::close(fd);
  return err;
}

Error closeFile(Handle file, const std::string& path) {
  // The descriptor is gone after close() whatever it reports; never retry.
  if (::close(toFd(file)) == 0) return Error();
  return failure("close", path);
}

}  // namespace detail
}  // namespace pw::fs
