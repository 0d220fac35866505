#ifndef PW_CACHE_RELEASE_H_
#define PW_CACHE_RELEASE_H_

#include <string>

#include "cache/release_manifest.h"

namespace pw {

// A release manifest as it was received: what a signature covers is these
// exact bytes. `signatures` is the signature file that a trusted key's
// signature was found in, "" when none was asked for (no key trusted).
struct Release {
  ReleaseManifest manifest;
  std::string bytes;
  std::string signatures;

  bool trusted() const { return !signatures.empty(); }
};

}  // namespace pw

#endif  // PW_CACHE_RELEASE_H_
