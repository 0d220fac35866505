#ifndef PW_CACHE_REUSE_H_
#define PW_CACHE_REUSE_H_

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cache/upstream.h"
#include "cache/version_files.h"

namespace pw {

struct ServedContent;

// The active version as a source of files for the download of the next: a
// file it already holds is taken over (a second name of the same file, or a
// copy), not downloaded.
//  - With a release manifest: a listed file whose size and SHA-256 a file of
//    the active version has, by the active version's manifest (or, for one
//    that came without a manifest, the file at the same path); its bytes
//    are read and checked before it is taken over.
//  - Without one: the active copy's validators go with the request, and a
//    304 takes that copy over (once it is found readable).
//
// Safe for use by the download's workers at once: it reads the active
// version's files and writes only the staging names it is given.
class ReuseSource {
 public:
  // Null: nothing is taken over (a forced re-download gets every byte anew).
  explicit ReuseSource(std::shared_ptr<const ServedContent> source) : source_(std::move(source)) {}

  // Takes a file with `file`'s bytes over as request path `p` of `staging`;
  // the validators it came with, or none when nothing was taken over.
  std::optional<ListedFile> takeSameContent(const ReleaseFile& file, const std::string& p,
                                            const std::string& staging) const;

  // What to ask for request path `p` with: the active copy's strong ETag,
  // else its date (a weak ETag does not promise the same bytes); nothing
  // when there is no copy or no validator.
  FetchOptions askUnchanged(const std::string& p) const;
  // After a 304 for `p`: takes the active copy over into `staging`.
  Error takeUnchanged(const std::string& p, const std::string& staging) const;
  // The validators the active copy of `p` came with, if it is listed.
  const ListedFile* listed(const std::string& p) const;

 private:
  std::shared_ptr<const ServedContent> source_;
};

}  // namespace pw

#endif  // PW_CACHE_REUSE_H_
