#ifndef PW_CACHE_UPSTREAM_DOCS_H_
#define PW_CACHE_UPSTREAM_DOCS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// Readers of the two documents the upstream offers. Both follow the rules of
// a classic JSON reader decoding into a typed value: the whole text must be
// one valid JSON value with only white space after it; strings are decoded
// with invalid UTF-8 and unpaired surrogate escapes turned into U+FFFD.
namespace pw {

// "version.json": an object whose "version" member (name matched without
// regard to letter case; the last such member wins) holds the version name.
// A missing member, a null member or a document that is just null give "".
// A member that is not a string or null, or a top level that is not an object
// or null, makes the document unreadable.
std::pair<std::string, Error> readVersionDoc(std::string_view body);

// "filelist.json": an array of strings, in order, duplicates kept. A document
// that is just null is an empty list; a null element is "". Any other kind of
// element, or a top level that is not an array or null, is unreadable.
std::pair<std::vector<std::string>, Error> readFileList(std::string_view body);

}  // namespace pw

#endif  // PW_CACHE_UPSTREAM_DOCS_H_
