#ifndef PW_CACHE_STORE_H_
#define PW_CACHE_STORE_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

// The cache store: cached files of a content directory ("live", a version
// directory or a staging directory) with their ".meta" content-type
// companions. No function here takes a lock; each works only on the paths and
// bytes it is given and may run on any number of threads at once.
namespace pw {

// "非法路径": a request path that would leave its content directory.
extern const Error errIllegalPath;
// "路径中有符号链接": a folder of a content directory on the way to a file
// is a symbolic link, which could lead out of the cache.
extern const Error errLinkedPath;

// True when `target` is `base` or lies below it, by the platform's path rules
// (on Windows both separators, volume names kept), bytes compared as they are.
bool within(std::string_view base, std::string_view target);

// The file inside content directory `dir` for a request path: one leading
// "/" removed, "/" turned into the platform's separator, joined and cleaned.
std::string contentFilePath(std::string_view dir, std::string_view requestPath);

// Stores a fetched body and its content type: the companion file + ".meta"
// holding `ctype` unchanged (or contentType(requestPath) when `ctype` is
// blank), then the body at the request path's file in `dir`, so that a store
// cut short leaves no file to serve. errIllegalPath when the file would lie
// outside `dir`, errLinkedPath when a folder on the way is a link; otherwise
// the error of the first failed write.
// Both are flushed before they are published, unless the caller flushes the
// whole directory later (fs::Flush::deferred, for a staging directory).
Error storeTo(const std::string& dir, std::string_view requestPath, std::string_view body, std::string_view ctype,
              fs::Flush flush = fs::Flush::durable);

// Takes the cached file at request path `from` in content directory
// `fromDir` over into `toDir` at request path `to`, companion first, as a
// second name of the same file where the file system allows (safe: a store
// only ever replaces a cached file by a rename, so no write changes the
// bytes under the other name), else as a copy. A copy is on the disk when
// this returns; the new names of a link are not, until the caller flushes
// the directories that hold them (fs::flushDir).
Error takeOver(const std::string& fromDir, std::string_view from, const std::string& toDir, std::string_view to);

struct CachedFile {
  std::string data;
  std::string contentType;  // never empty when found
  bool found = false;
};

// Reads a cached file and its content type (the companion trimmed of white
// space, or contentType(full) when it is missing or blank). A file that cannot
// be read is not found.
CachedFile readCached(const std::string& full);

// The content type readCached() gives for the cached file `full`, read from
// its companion alone.
std::string readContentType(const std::string& full);

// The content type readCached() gives for a file stored by storeTo() with
// `ctype`.
std::string storedContentType(std::string_view requestPath, std::string_view ctype);

// The content type for a file name by its extension (letter case ignored);
// "application/octet-stream" for any other or no extension.
std::string contentType(std::string_view name);

}  // namespace pw

#endif  // PW_CACHE_STORE_H_
