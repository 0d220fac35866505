#ifndef PW_CACHE_RELEASE_MANIFEST_H_
#define PW_CACHE_RELEASE_MANIFEST_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cache/rollout.h"
#include "platform/crypto.h"

// "release.json": what a publisher vouches for in one release of the add-in.
// It lies beside "version.json" and "filelist.json" under the base URL and
// is signed, byte for byte, by "release.json.sig" (release_signatures.h).
//
//   {
//       "format": "quillfen-pagewick-release-1",
//       "app": "kavinorwps",
//       "channel": "stable",
//       "version": "1.4.0",
//       "sequence": 12,
//       "created": "2025-03-01T08:00:00Z",
//       "rollout": 10,
//       "files": [
//           {"path": "index.html", "size": 1532, "sha256": "9f86d0...0f00a08"}
//       ]
//   }
//
// Every member is required but "rollout", and no other is allowed; a later
// format gets a new tag. "rollout" (0 to 100) offers a staged release to
// that share of the desktops (cache/rollout.h); without it, to all of them.
// The reader is strict, so that what a signature covers is exactly
// what a client acts on.
namespace pw {

inline constexpr std::string_view kReleaseFormat = "quillfen-pagewick-release-1";
// The channel of a release when its publisher names none.
inline constexpr std::string_view kDefaultReleaseChannel = "stable";
// Sequence numbers and sizes stay within the integers that every JSON
// reader holds exactly (2^53 - 1), so that scripts of the publisher's can
// read and write them too.
inline constexpr uint64_t kMaxReleaseNumber = (uint64_t{1} << 53) - 1;

struct ReleaseFile {
  // The path below the base URL as "filelist.json" lists it, without a
  // leading "/": "/" followed by it passes the request-path rule, it does
  // not end in "/", and it is no name that the cache keeps for its own files
  // (the marker ".complete", a name ending in ".meta").
  std::string path;
  uint64_t size = 0;
  crypto::Sha256Digest sha256{};

  bool operator==(const ReleaseFile&) const = default;
};

struct ReleaseManifest {
  std::string app;      // the add-in's name (the version-name rule)
  std::string channel;  // the release channel (the version-name rule)
  std::string version;  // the version-name rule; equals version.json's
  uint64_t sequence = 0;  // 1 to kMaxReleaseNumber, higher for every release
  // When the release was made, in UTC: "YYYY-MM-DDTHH:MM:SSZ". Informative:
  // nothing expires by it.
  std::string created;
  // The share of desktops offered the release, in percent: 0 to 100.
  int rollout = kFullRollout;
  // In any order; no path twice, also not in other letter case (the
  // files land in one folder on Windows), and no path below another's file.
  std::vector<ReleaseFile> files;
};

// Whether `path` may be a file's path in a release (see ReleaseFile::path).
bool releasePathAllowed(std::string_view path);

// No path twice, also not in other letter case, and none below another's
// file: on disk (on Windows too), each path must name a file of its own.
// The error names both paths.
Error releasePathsApart(const std::vector<std::string_view>& paths);

// Reads release.json (kReleaseDoc, upstream_docs.h): at most its size
// limit, at most kMaxReleaseFiles files, read as it streams into the table
// (memory a small multiple of its size). The error gives the first problem
// found.
std::pair<ReleaseManifest, Error> readReleaseManifest(std::string_view bytes);

// The bytes of release.json for `manifest`, files in the order given, each
// member on a line of its own, a line feed at the end. The result is what
// gets signed; readReleaseManifest() tells whether it is valid.
std::string writeReleaseManifest(const ReleaseManifest& manifest);

// Whether two manifests name the same release: the same add-in, channel,
// version and files, the time made, the sequence number and the share
// offered apart (a raised share re-releases the same files).
bool sameReleaseContent(const ReleaseManifest& a, const ReleaseManifest& b);

// A time in seconds since 1970 (UTC) in the form of "created".
std::string releaseTime(int64_t unixSeconds);

}  // namespace pw

#endif  // PW_CACHE_RELEASE_MANIFEST_H_
