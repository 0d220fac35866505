#ifndef PW_CACHE_LISTED_BYTES_H_
#define PW_CACHE_LISTED_BYTES_H_

#include <string_view>

#include "base/error.h"
#include "cache/release_manifest.h"

namespace pw {

// Wrapped by every error of checkListedBytes() that finds other bytes than
// listed: "与发布清单不符".
extern const Error errNotAsListed;

// Whether `bytes` are the file that `file` lists: its size, then its
// SHA-256. An error that does not wrap errNotAsListed means the hash could
// not be computed.
Error checkListedBytes(const ReleaseFile& file, std::string_view bytes);

}  // namespace pw

#endif  // PW_CACHE_LISTED_BYTES_H_
