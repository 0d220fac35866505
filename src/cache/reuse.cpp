/*
 * Takes files over from the active version into a staging folder in place of downloading them.
 * takeSameContent() works from a listed size and hash before any request. Otherwise askUnchanged()
 * supplies the request's conditions, and takeUnchanged() follows a 304.
 */
#include "cache/reuse.h"

#include "base/crash_point.h"
#include "cache/active_version.h"
#include "cache/listed_bytes.h"
#include "cache/store.h"
#include "platform/fs.h"

namespace pw {
namespace {

bool isWeak(const std::string& etag) { return etag.starts_with("W/"); }

}  // namespace

std::optional<ListedFile> ReuseSource::takeSameContent(const ReleaseFile& file, const std::string& p,
                                                       const std::string& staging) const {
  if (!source_) return std::nullopt;
  // Where the active version holds these bytes: by its manifest, or, where
  // it has none, at the same place.
  std::string from;
  if (source_->files->release()) {
    const ReleaseFile* same = source_->files->sameContent(file);
    if (!same) return std::nullopt;
    from = requestPathOf(*same);
  } else {
    from = p;
  }
  auto [bytes, readErr] = fs::readRegularFile(contentFilePath(source_->dir, from), file.size);
  // No failure here is an error: an unreadable or altered copy only means that the file is
  // downloaded.
  if (readErr || checkListedBytes(file, bytes)) return std::nullopt;
  if (takeOver(source_->dir, from, staging, p)) return std::nullopt;  // downloaded after all
  crashPoint("prefetch.taken-over", p);
  const ListedFile* kept = listed(from);
  // The validators belong to the path the bytes came from, but are listed under the new one: a
  // file moved from "/a.js" to "/b.js" keeps the ETag of "/a.js".
  return ListedFile{p, kept ? kept->etag : "", kept ? kept->lastModified : ""};
}

FetchOptions ReuseSource::askUnchanged(const std::string& p) const {
  const ListedFile* kept = listed(p);
  if (!kept) return FetchOptions();
  // Without a copy on disk a 304 would leave nothing to take over, so the request goes out without
  // conditions.
  auto [info, err] = fs::stat(contentFilePath(source_->dir, p));
  if (err || info.isDir) return FetchOptions();
  FetchOptions options;
  if (!kept->etag.empty() && !isWeak(kept->etag)) {
    options.ifNoneMatch = kept->etag;
  } else {
    options.ifModifiedSince = kept->lastModified;
  }
  return options;
}

// Needs a non-null source_, which it does not test; without one, askUnchanged() sets no
// conditions.
Error ReuseSource::takeUnchanged(const std::string& p, const std::string& staging) const {
  // A copy that cannot be read would stay unreadable under its new name.
  if (Error err = fs::readRegularFile(contentFilePath(source_->dir, p)).second) return err;
  if (Error err = takeOver(source_->dir, p, staging, p)) return err;
  crashPoint("prefetch.taken-over", p);
  return Error();
}

const ListedFile* ReuseSource::listed(const std::string& p) const {
  return source_ ? source_->files->find(p) : nullptr;
}

}  // namespace pw
