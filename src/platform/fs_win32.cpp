// fs on Windows: UTF-8 paths are handed to the wide-character API as UTF-16;
// paths too long for the classic limit get the "\\?\" prefix.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>
#include <system_error>

#include "base/path_rules.h"
#include "platform/fs.h"
#include "platform/fs_primitives.h"
#include "platform/wide_win32.h"

namespace pw::fs {

using win::widePath;

namespace {

// The error code of a failed call on `path`. Windows reports a file in the
// place of a parent folder as a missing path; it is told apart here, as POSIX
// systems do, so that it does not pass for a missing file.
std::error_code lookupError(const std::string& path, DWORD code) {
  std::error_code ec(static_cast<int>(code), win::systemCategory());
  if (code != ERROR_PATH_NOT_FOUND) return ec;
  for (std::string parent = dirWindowsPath(path);;) {
    const std::wstring wide = widePath(parent);
    DWORD attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) return ec;
      return std::error_code(ERROR_DIRECTORY, win::systemCategory());
    }
    std::string up = dirWindowsPath(parent);
    if (up == parent) return ec;
    parent = std::move(up);
  }
}

// A failed call's error. Callers pass GetLastError() at once: anything run
// in between (even freeing a string) may change it.
Error failure(const char* op, const std::string& path, DWORD code) {
  return systemError(op, path, lookupError(path, code));
}

HANDLE toHandle(detail::Handle h) { return reinterpret_cast<HANDLE>(h); }
detail::Handle fromHandle(HANDLE h) { return reinterpret_cast<detail::Handle>(h); }

// Writes all of `data`, continuing after short writes.
std::error_code writeFully(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD done = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30));
    if (!::WriteFile(h, data.data(), chunk, &done, nullptr)) return win::lastError();
    if (done == 0) return std::make_error_code(std::errc::io_error);
    data.remove_prefix(done);
  }
  return std::error_code();
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Removes one file, clearing a read-only attribute that stands in the way
// (files written without the owner-write bit carry it).
bool deleteFile(const std::wstring& path) {
  if (::DeleteFileW(path.c_str())) return true;
  if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_READONLY)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (!::SetFileAttributesW(path.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) return false;
  if (::DeleteFileW(path.c_str())) return true;
  DWORD err = ::GetLastError();
  ::SetFileAttributesW(path.c_str(), attrs);
  ::SetLastError(err);
  return false;
}

// Removes a tree below `path` (a directory that is no link), then `path`.
// The first error is kept and reported; removal goes on past it.
std::error_code removeTree(const std::wstring& path) {
  std::error_code first;
  WIN32_FIND_DATAW found;
  const std::wstring pattern = path + L"\\*";
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) first = std::error_code(static_cast<int>(code), win::systemCategory());
  } else {
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = path + L"\\" + name;
      const DWORD attrs = found.dwFileAttributes;
      std::error_code ec;
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ec = removeTree(child);
      } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        // A junction or directory link: remove the link, not its target.
        if (!::RemoveDirectoryW(child.c_str())) ec = win::lastError();
      } else if (!deleteFile(child)) {
        ec = win::lastError();
      }
      if (ec && !first) first = ec;
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
  }
  if (!::RemoveDirectoryW(path.c_str()) && !first) first = win::lastError();
  return first;
}

bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

std::pair<FileInfo, Error> stat(const std::string& path) {
  const std::wstring wide = widePath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    return {FileInfo(), failure("stat", path, ::GetLastError())};
  }
  FileInfo info;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A link: look up what it points to.
    HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {FileInfo(), failure("stat", path, ::GetLastError())};
    BY_HANDLE_FILE_INFORMATION target;
    BOOL ok = ::GetFileInformationByHandle(h, &target);
    Error err = ok ? Error() : failure("stat", path, ::GetLastError());
    ::CloseHandle(h);
    if (err) return {FileInfo(), err};
    data.dwFileAttributes = target.dwFileAttributes;
    data.nFileSizeHigh = target.nFileSizeHigh;
    data.nFileSizeLow = target.nFileSizeLow;
    data.ftLastWriteTime = target.ftLastWriteTime;
  }
  info.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.size = info.isDir ? 0 : (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.modified = static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                       data.ftLastWriteTime.dwLowDateTime);
  return {info, Error()};
}

bool isLink(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(widePath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::pair<std::string, Error> readFile(const std::string& path) {
  // Others may go on reading, writing, renaming or deleting meanwhile, as
  // they may on POSIX systems.
  const std::wstring wide = widePath(path);
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return {std::string(), failure("open", path, ::GetLastError())};
  std::string data;
  LARGE_INTEGER size;
  if (::GetFileSizeEx(h, &size) && size.QuadPart > 0) data.reserve(static_cast<size_t>(size.QuadPart));
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
      Error err = failure("read", path, ::GetLastError());
      ::CloseHandle(h);
      return {std::string(), err};
    }
    if (got == 0) break;
    data.append(buffer, got);
  }
  ::CloseHandle(h);
  return {std::move(data), Error()};
}

std::pair<bool, Error> entryExists(const std::string& path) {
  // The attributes of the entry itself: a link's own, whatever it names.
  if (::GetFileAttributesW(widePath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return {true, Error()};
  DWORD code = ::GetLastError();
  if (isMissing(code)) return {false, Error()};
  return {false, failure("stat", path, code)};
}

Error removeAll(const std::string& path) {
  if (path.empty()) return Error();
  const std::wstring wide = widePath(path);
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (isMissing(code)) return Error();
    return failure("remove", path, code);
  }
  std::error_code ec;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ec = removeTree(wide);
  } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    if (!::RemoveDirectoryW(wide.c_str())) ec = win::lastError();
  } else if (!deleteFile(wide)) {
    ec = win::lastError();
  }
  if (ec && !isMissing(static_cast<DWORD>(ec.value()))) return systemError("remove", path, ec);
  return Error();
}

Error remove(const std::string& path) {
  const std::wstring wide = widePath(path);
  if (deleteFile(wide)) return Error();
  DWORD fileErr = ::GetLastError();
  if (::RemoveDirectoryW(wide.c_str())) return Error();
  DWORD dirErr = ::GetLastError();
  // A directory reports the RemoveDirectory error, anything else the
  // DeleteFile error.
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  bool isDir = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  return failure("remove", path, isDir ? dirErr : fileErr);
}

Error rename(const std::string& from, const std::string& to, Flush flush) {
  // Replacing works only while no other process holds the target without
  // FILE_SHARE_DELETE; writeFileAtomic retries for such moments. A durable
  // rename returns only once the move is on the disk.
  const std::wstring wideFrom = widePath(from);
  const std::wstring wideTo = widePath(to);
  DWORD flags = MOVEFILE_REPLACE_EXISTING;
  if (flush == Flush::durable) flags |= MOVEFILE_WRITE_THROUGH;
  if (::MoveFileExW(wideFrom.c_str(), wideTo.c_str(), flags)) return Error();
  DWORD code = ::GetLastError();
  return systemError("rename", from + " " + to, lookupError(from, code));
}

Error hardLink(const std::string& from, const std::string& to, Flush) {
  // The new name is journaled with the file system's metadata; there is no
  // directory to flush on Windows.
  if (::CreateHardLinkW(widePath(to).c_str(), widePath(from).c_str(), nullptr)) return Error();
  DWORD code = ::GetLastError();
  return systemError("link", from + " " + to, lookupError(from, code));
}

// NTFS journals changes of directory entries itself, and every rename that
// publishes something is written through (rename with Flush::durable).
Error flushDir(const std::string&) { return Error(); }

std::pair<std::vector<DirEntry>, Error> listDir(const std::string& path) {
  const std::wstring wide = widePath(path);
  // A file is not listed as an empty directory.
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return {{}, failure("open", path, ::GetLastError())};
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return {{}, systemError("open", path, std::error_code(ERROR_DIRECTORY, win::systemCategory()))};
  }
  std::vector<DirEntry> entries;
  WIN32_FIND_DATAW found;
  const std::wstring pattern = wide + L"\\*";
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // A drive's root may hold nothing at all, not even "." and "..".
    if (code == ERROR_FILE_NOT_FOUND) return {entries, Error()};
    return {{}, failure("open", path, code)};
  }
  DWORD code = 0;
  for (;;) {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") {
      // A junction or a link to a directory is a link, never a directory
      // to descend into.
      const bool isLink = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      const bool isDir = !isLink && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      entries.push_back(DirEntry{win::narrow(name), isDir, isLink});
    }
    if (!::FindNextFileW(find, &found)) {
      code = ::GetLastError();
      break;
    }
  }
  Error err;
  if (code != ERROR_NO_MORE_FILES) err = failure("readdirent", path, code);
  ::FindClose(find);
  if (err) return {{}, err};
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {std::move(entries), Error()};
}

AppendFile::~AppendFile() { close(); }

Error AppendFile::open(const std::string& path) {
  close();
  // Append-only access makes every write land at the end, also when another
  // process appends too; the sharing lets others read, rotate or remove it.
  const std::wstring wide = widePath(path);
  HANDLE h = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure("open", path, ::GetLastError());
  handle_ = fromHandle(h);
  return Error();
}

bool AppendFile::write(std::string_view data) {
  if (handle_ == detail::kNoHandle) return false;
  return !writeFully(toHandle(handle_), data);
}

void AppendFile::close() {
  if (handle_ == detail::kNoHandle) return;
  ::CloseHandle(toHandle(handle_));
  handle_ = detail::kNoHandle;
}

namespace detail {

Error makeDir(const std::string& path, int) {
  const std::wstring wide = widePath(path);
  if (::CreateDirectoryW(wide.c_str(), nullptr)) return Error();
  return failure("mkdir", path, ::GetLastError());
}

// A security descriptor for a file of the current user alone: its DACL
// grants that user full control, no one else anything, and takes nothing
// from the folder (protected), so a key written into a shared folder stays
// private. Renaming the file keeps it.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    bool got = size > 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    ::CloseHandle(token);
    if (!got) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid));
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    ok_ = ::InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
          ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
          ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
          ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
  }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // Null when the descriptor could not be made.
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }

 private:
  std::vector<char> user_;  // TOKEN_USER, which the ACE's SID points into
  std::vector<char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ok_ = false;
};

std::pair<Handle, Error> createExclusive(const std::string& path, int perm) {
  // CREATE_NEW never opens an existing file; no one else may open this one
  // while it is written.
  const std::wstring wide = widePath(path);
  std::optional<OwnerOnlySecurity> ownerOnly;
  SECURITY_ATTRIBUTES* security = nullptr;
  if ((perm & 077) == 0) {
    security = ownerOnly.emplace().attributes();
    if (!security) return {kNoHandle, failure("open", path, ::GetLastError())};
  }
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return {kNoHandle, failure("open", path, ::GetLastError())};
  return {fromHandle(h), Error()};
}

std::pair<Handle, Error> openRegular(const std::string& path, uint64_t& size) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, so that it
  // is seen and refused instead of followed; backup semantics let a
  // directory open too, to be refused for what it is.
  const std::wstring wide = widePath(path);
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {kNoHandle, failure("open", path, ::GetLastError())};
  BY_HANDLE_FILE_INFORMATION info;
  Error err;
  const DWORD notFile = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  if (!::GetFileInformationByHandle(h, &info)) {
    err = failure("stat", path, ::GetLastError());
  } else if ((info.dwFileAttributes & notFile) || ::GetFileType(h) != FILE_TYPE_DISK) {
    err = notRegular(path);
  }
  if (err) {
    ::CloseHandle(h);
    return {kNoHandle, err};
  }
  size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return {fromHandle(h), Error()};
}

std::pair<size_t, Error> readSome(Handle file, const std::string& path, char* buffer, size_t size) {
  DWORD got = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1 << 30));
  if (!::ReadFile(toHandle(file), buffer, chunk, &got, nullptr)) return {0, failure("read", path, ::GetLastError())};
  return {got, Error()};
}

Error renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an entry at `to`, a link included,
  // makes the move fail.
  if (::MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), MOVEFILE_WRITE_THROUGH)) return Error();
  DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
    return systemError("rename", from + " " + to, std::make_error_code(std::errc::file_exists));
  }
  return failure("rename", from + " " + to, code);
}

Error writeAll(Handle file, const std::string& path, std::string_view data) {
  if (std::error_code ec = writeFully(toHandle(file), data)) return systemError("write", path, ec);
  return Error();
}

// Only the owner-write bit has a meaning here: without it the file becomes
// read-only.
Error setPermissions(Handle file, const std::string& path, int perm) {
  FILE_BASIC_INFO info;
  if (!::GetFileInformationByHandleEx(toHandle(file), FileBasicInfo, &info, sizeof info)) {
    return failure("chmod", path, ::GetLastError());
  }
  DWORD attrs = info.FileAttributes;
  if (perm & 0200) {
    attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    attrs |= FILE_ATTRIBUTE_READONLY;
  }
  if (attrs == info.FileAttributes) return Error();
  info.FileAttributes = attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
  if (!::SetFileInformationByHandle(toHandle(file), FileBasicInfo, &info, sizeof info)) {
    return failure("chmod", path, ::GetLastError());
  }
  return Error();
}

Error flushFile(Handle file, const std::string& path) {
  if (::FlushFileBuffers(toHandle(file))) return Error();
  return failure("flush", path, ::GetLastError());
}

Error flushFileAt(const std::string& path) {
  // FlushFileBuffers needs write access; the sharing lets others go on.
  const std::wstring wide = widePath(path);
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure("open", path, ::GetLastError());
  Error err = flushFile(fromHandle(h), path);
  ::CloseHandle(h);
  return err;
}

Error closeFile(Handle file, const std::string& path) {
  if (::CloseHandle(toHandle(file))) return Error();
  return failure("close", path, ::GetLastError());
}

}  // namespace detail
}  // namespace pw::fs
