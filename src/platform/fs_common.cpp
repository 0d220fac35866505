// The portable parts of fs: path rules of the platform, the directory-chain
// maker and the atomic writer, built on the primitives of fs_primitives.h.
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <system_error>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crash_point.h"
#include "base/file_modes.h"
#include "base/path_rules.h"
#include "platform/fs.h"
#include "platform/fs_primitives.h"

namespace pw::fs {
namespace {

constexpr bool kWindowsRules = kSeparator == '\\';
constexpr int kRenameAttempts = 10;
constexpr auto kRenamePause = std::chrono::milliseconds(100);
constexpr int kTempNameAttempts = 10000;
// The ".." makes every temporary name one that the path rules refuse
// (safePath), so that no file of the add-in can ever bear it and the
// clean-up of leftovers never takes a listed file for one.
constexpr std::string_view kTempPrefix = ".tmp..";
constexpr int kFlushTasks = 4;

bool isSeparator(char c) { return c == '/' || (kWindowsRules && c == '\\'); }

std::mutex tempSourceMu;
std::function<uint64_t()> tempSource;  // guarded by tempSourceMu; empty: default

// A temporary file being written: closes the handle if still open and
// removes the name on every way out (after a rename the removal finds
// nothing; a failed removal is ignored).
class TempFile {
 public:
  TempFile(detail::Handle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (handle_ != detail::kNoHandle) (void)detail::closeFile(handle_, path_);
    (void)remove(path_);
  }
  const std::string& path() const { return path_; }
  detail::Handle handle() const { return handle_; }
  Error close() {
    detail::Handle h = handle_;
    handle_ = detail::kNoHandle;
    return detail::closeFile(h, path_);
  }

 private:
  detail::Handle handle_;
  std::string path_;
};

struct NewTemp {
  detail::Handle handle = detail::kNoHandle;
  std::string path;
  Error err;
};

// Creates ".tmp..<random>" in `parent`, drawing a new number on a collision.
NewTemp createTemp(const std::string& parent, int perm) {
  Error err;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string path = join({parent, std::string(kTempPrefix) + std::to_string(detail::nextTempNumber())});
    auto [handle, createErr] = detail::createExclusive(path, perm);
    if (!createErr) return {handle, std::move(path), Error()};
    err = createErr;
    const SystemError* sys = err.as<SystemError>();
    if (!sys || sys->code() != std::errc::file_exists) break;
  }
  return {detail::kNoHandle, std::string(), err};
}

Error renameWithRetry(const std::string& from, const std::string& to, Flush flush) {
  Error err;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    err = rename(from, to, flush);
    if (!err) return Error();
    // Another process (a virus scanner, the office suite) may hold the
    // target for a moment.
    if (attempt < kRenameAttempts) std::this_thread::sleep_for(kRenamePause);
  }
  return err;
}

// The directories that makeDirs(path) is about to make, innermost first.
std::vector<std::string> missingDirs(const std::string& path) {
  std::vector<std::string> missing;
  for (std::string d = path; stat(d).second;) {
    missing.push_back(d);
    std::string up = dir(d);
    if (up == d) break;
    d = std::move(up);
  }
  return missing;
}

// Flushes the directory that holds the new name, and the parents of the
// directories made for it, so that the whole path survives a power cut.
Error flushNewName(const std::string& parent, const std::vector<std::string>& made) {
  Error first = flushDir(parent);
  for (const std::string& d : made) {
    Error err = flushDir(dir(d));
    if (!first) first = err;
  }
  return first;
}

// The files below `dir` and the directories from `dir` down (parents
// before their children). The first listing error is returned.
Error collectTree(const std::string& dir, std::vector<std::string>& files, std::vector<std::string>& dirs) {
  auto [entries, err] = listDir(dir);
  if (err) return err;
  dirs.push_back(dir);
  Error first;
  for (const DirEntry& entry : entries) {
    std::string path = join({dir, entry.name});
    if (!entry.isDir) {
      files.push_back(std::move(path));
    } else if (Error sub = collectTree(path, files, dirs); sub && !first) {
      first = sub;
    }
  }
  return first;
}

}  // namespace

std::string clean(std::string_view path) {
  return kWindowsRules ? cleanWindowsPath(path) : cleanSlashPath(path);
}

std::string join(std::initializer_list<std::string_view> elements) {
  return kWindowsRules ? joinWindowsPath(elements) : joinSlashPath(elements);
}

std::string dir(std::string_view path) {
  return kWindowsRules ? dirWindowsPath(path) : dirSlashPath(path);
}

Error makeDirs(const std::string& path, int perm) {
  auto [info, statErr] = stat(path);
  if (!statErr) {
    if (info.isDir) return Error();
    return systemError("mkdir", path, std::make_error_code(std::errc::not_a_directory));
  }
  // Make the parent first: the path without its last element.
  size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  if (start > 1) {
    std::string parent = path.substr(0, start - 1);
    // "c:" names the drive's working directory; its root is "c:\".
    if (kWindowsRules && parent.size() == 2 && parent[1] == ':') parent += kSeparator;
    if (Error err = makeDirs(parent, perm)) return err;
  }
  Error err = detail::makeDir(path, perm);
  if (err) {
    // "a/." and a directory made meanwhile by another task are no failure.
    auto [again, againErr] = stat(path);
    if (!againErr && again.isDir) return Error();
    return err;
  }
  return Error();
}

namespace {

// Writes `contents` to a new temporary file beside `path` and hands it to
// `publish`, which gives it the name.
Error writeThroughTemp(const std::string& path, std::string_view contents, int perm, Flush flush,
                       const std::function<Error(const std::string& temp)>& publish) {
  const std::string parent = dir(path);
  const std::vector<std::string> made = flush == Flush::durable ? missingDirs(parent) : std::vector<std::string>();
  if (Error err = makeDirs(parent, kDirMode)) return err;

  NewTemp created = createTemp(parent, perm);
  if (created.err) return created.err;
  TempFile temp(created.handle, std::move(created.path));

  if (Error err = detail::writeAll(temp.handle(), temp.path(), contents)) return err;
  crashPoint("atomic.written", path);
  if (Error err = detail::setPermissions(temp.handle(), temp.path(), perm)) return err;
  if (flush == Flush::durable) {
    // Before the rename: a published name never holds a short file.
    if (Error err = detail::flushFile(temp.handle(), temp.path())) return err;
    crashPoint("atomic.flushed", path);
  }
  if (Error err = temp.close()) return err;
  if (Error err = publish(temp.path())) return err;
  crashPoint("atomic.renamed", path);
  if (flush == Flush::durable) return flushNewName(parent, made);
  return Error();
}

}  // namespace

Error writeFileAtomic(const std::string& path, std::string_view contents, int perm, Flush flush) {
  return writeThroughTemp(path, contents, perm, flush,
                          [&](const std::string& temp) { return renameWithRetry(temp, path, flush); });
}

Error writeFileNew(const std::string& path, std::string_view contents, int perm) {
  return writeThroughTemp(path, contents, perm, Flush::durable,
                          [&](const std::string& temp) { return detail::renameNoReplace(temp, path); });
}

bool linkBetween(std::string_view base, std::string_view path) {
  const std::string top = clean(base);
  const std::string full = clean(path);
  if (full.size() <= top.size() + 1) return false;
  for (size_t at = top.size() + 1; at < full.size(); ++at) {
    if (isSeparator(full[at]) && isLink(full.substr(0, at))) return true;
  }
  return false;
}

const Error errNotRegular = newError("不是普通文件");
const Error errTooLarge = newError("超过上限");

Error readRegular(const std::string& path, uint64_t limit,
                  const std::function<Error(std::string_view, uint64_t)>& take) {
  uint64_t size = 0;
  auto [handle, err] = detail::openRegular(path, size);
  if (err) return err;
  struct Closer {
    detail::Handle h;
    const std::string& path;
    ~Closer() { (void)detail::closeFile(h, path); }
  } closer{handle, path};
  if (size > limit) return detail::tooLarge(path, size, limit);
  std::vector<char> buffer(64 * 1024);
  for (uint64_t total = 0;;) {
    auto [got, readErr] = detail::readSome(handle, path, buffer.data(), buffer.size());
    if (readErr) return readErr;
    if (got == 0) return Error();
    total += got;
    // A file that grows while it is read is cut off at the limit too.
    if (total > limit) return detail::tooLarge(path, total, limit);
    if (Error takeErr = take(std::string_view(buffer.data(), got), size)) return takeErr;
  }
}

std::pair<std::string, Error> readRegularFile(const std::string& path, uint64_t limit) {
  std::string data;
  Error err = readRegular(path, limit, [&](std::string_view piece, uint64_t size) {
    if (data.empty()) data.reserve(static_cast<size_t>(size));
    data.append(piece);
    return Error();
  });
  if (err) return {std::string(), err};
  return {std::move(data), Error()};
}

namespace detail {

Error notRegular(const std::string& path) { return errorf("%s %w", path, errNotRegular); }

Error tooLarge(const std::string& path, uint64_t size, uint64_t limit) {
  return errorf("%s 有 %d 字节，%w（%d 字节）", path, size, errTooLarge, limit);
}

}  // namespace detail

bool isTempFileName(std::string_view name) { return name.starts_with(kTempPrefix); }

Error flushTree(const std::string& dir) {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  Error first = collectTree(dir, files, dirs);
  if (dirs.empty()) return first;  // `dir` itself could not be listed

  // Flushes issued side by side share the file system's journal commits:
  // four at a time cost a third of one after the other.
  std::mutex mu;
  std::atomic<size_t> next{0};
  auto flushSome = [&] {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      if (Error err = detail::flushFileAt(files[i])) {
        std::lock_guard lock(mu);
        if (!first) first = err;
      }
    }
  };
  std::vector<std::thread> helpers;
  for (int i = 1; i < kFlushTasks && static_cast<size_t>(i) < files.size(); ++i) helpers.emplace_back(flushSome);
  flushSome();
  for (std::thread& t : helpers) t.join();

  // The deepest directories first, `dir` itself last.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    Error err = flushDir(*it);
    if (!first) first = err;
  }
  return first;
}

namespace detail {

uint64_t nextTempNumber() {
  {
    std::lock_guard lock(tempSourceMu);
    if (tempSource) return tempSource();
  }
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine();
}

void setTempNumberSource(std::function<uint64_t()> source) {
  std::lock_guard lock(tempSourceMu);
  tempSource = std::move(source);
}

}  // namespace detail
}  // namespace pw::fs
