#ifndef PW_CACHE_RELEASE_TRUST_H_
#define PW_CACHE_RELEASE_TRUST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "cache/release_signatures.h"
#include "cache/upstream.h"
#include "cache/version_files.h"

// What a client takes a release for. With no key trusted, a release
// manifest that the upstream offers is still used for its sizes and hashes
// (a file cut short or changed on the way is refused), but nothing binds it
// to its publisher. With keys trusted, every check needs a manifest signed
// by one of them, for this add-in and channel, whose sequence number is
// above the highest one the cache has switched to; several keys at once
// let a publisher rotate its key.
namespace pw {

class Layout;

struct ReleaseTrust {
  std::vector<TrustedKey> keys;  // none: no key trusted
  std::string app;               // the add-in's name in its releases
  std::string channel;           // the release channel taken
  bool early = false;            // in every staged rollout at once (a pilot ring's desktop)

  bool trusts() const { return !keys.empty(); }
};

// The keys of the public key files named in `paths` (separated by ","; ""
// names none). The error names the file that cannot be read or is no key.
std::pair<std::vector<TrustedKey>, Error> loadTrustedKeys(std::string_view paths);

// What the upstream answered for the two release documents; `signatures`
// is only asked for while keys are trusted.
struct ReleaseDocs {
  FetchResult manifest;
  std::optional<FetchResult> signatures;
};

// The release the check goes on with, from the documents offered beside
// version.json naming `version`: none when there is no manifest and no key
// is trusted (the plain file list then serves). `floor` is the highest
// sequence number the cache has switched to, `active` the active version's
// files. Every refusal wraps errUpstream and names the document or the
// reason.
std::pair<std::optional<Release>, Error> acceptRelease(const ReleaseDocs& docs, std::string_view version,
                                                       const ReleaseTrust& trust, uint64_t floor,
                                                       const VersionFiles& active);

// Records a trusted release's sequence number, once its files are the
// active ones, when it is above the recorded one. A failure is logged: the
// active release's own number counts as well (sequenceFloor).
void recordSequence(const Layout& layout, const Release& release, Logger& log);

// The highest sequence number the cache has switched to: the record's, or
// that of the active version's trusted manifest if higher (a run that ended
// between the switch and the record leaves the record behind).
uint64_t sequenceFloor(uint64_t recorded, const VersionFiles& active);

}  // namespace pw

#endif  // PW_CACHE_RELEASE_TRUST_H_
