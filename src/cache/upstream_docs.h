#ifndef PW_CACHE_UPSTREAM_DOCS_H_
#define PW_CACHE_UPSTREAM_DOCS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// The documents that the upstream offers beside the add-in's files, under
// its base URL: their names, the most bytes a client reads of each, the
// readers of the two plain ones (release_manifest.h and
// release_signatures.h read the other two) and the layout every writer
// gives them. The client and the publisher's `release` use these alike.
namespace pw {

struct UpstreamDoc {
  std::string_view name;  // below the base URL, and in a publisher's folder
  uint64_t sizeLimit;     // a longer body is refused unread

  // The request path under the base URL: "/" and the name.
  std::string path() const { return "/" + std::string(name); }
};

// The most files a release, or a file list, may name: far above any add-in
// of web files, and what bounds the memory a client spends on the list.
inline constexpr uint64_t kMaxReleaseFiles = 65536;

// 64 KiB: it names one version (at most 64 characters).
inline constexpr UpstreamDoc kVersionDoc{"version.json", 64u << 10};
// 16 MiB: kMaxReleaseFiles entries of 256 bytes, the room that release.json
// gives each file as `release` writes it (about 170 bytes and the path);
// filelist.json lists the same paths in far fewer bytes.
inline constexpr UpstreamDoc kFileListDoc{"filelist.json", 16u << 20};
inline constexpr UpstreamDoc kReleaseDoc{"release.json", 16u << 20};
// 64 KiB: sixteen signatures (kMaxReleaseSignatures) of up to 4 KiB each,
// room for algorithms with far longer signatures than ECDSA's 72 bytes.
inline constexpr UpstreamDoc kSignaturesDoc{"release.json.sig", 64u << 10};

// The four, in the order `release` writes them: version.json last, as
// clients look at it first and move on when it changes.
inline constexpr UpstreamDoc kUpstreamDocs[] = {kFileListDoc, kReleaseDoc, kSignaturesDoc, kVersionDoc};

// The text of a document from its compact JSON: four-space indentation
// (base/json_layout.h) and a line feed at the end.
std::string documentText(std::string_view compactJson);
// version.json naming `version`, and filelist.json listing `paths`, as
// `release` writes them.
std::string writeVersionDoc(std::string_view version);
std::string writeFileList(const std::vector<std::string>& paths);

// The readers of version.json and filelist.json refuse a text longer than
// the document's limit, and follow the rules of a classic JSON reader
// decoding into a typed value: the whole text must be
// one valid JSON value with only white space after it; strings are decoded
// with invalid UTF-8 and unpaired surrogate escapes turned into U+FFFD.

// "version.json": an object whose "version" member (name matched without
// regard to letter case; the last such member wins) holds the version name.
// A missing member, a null member or a document that is just null give "".
// A member that is not a string or null, or a top level that is not an object
// or null, makes the document unreadable.
std::pair<std::string, Error> readVersionDoc(std::string_view body);

// "filelist.json": an array of strings, in order, duplicates kept. A document
// that is just null is an empty list; a null element is "". Any other kind of
// element, a top level that is not an array or null, or more than
// kMaxReleaseFiles entries, is unreadable.
std::pair<std::vector<std::string>, Error> readFileList(std::string_view body);

}  // namespace pw

#endif  // PW_CACHE_UPSTREAM_DOCS_H_
