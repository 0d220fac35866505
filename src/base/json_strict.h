#ifndef PW_BASE_JSON_STRICT_H_
#define PW_BASE_JSON_STRICT_H_

#include <boost/json/value.hpp>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace pw {

// Reads `text` as one JSON document by the strict rules of the program's own
// formats, where every byte counts (release manifests and their
// signatures): RFC 8259 syntax, valid UTF-8, no member name twice in one
// object, at most 32 levels deep, only white space around the value. The
// error names the problem and its byte offset.
std::pair<boost::json::value, Error> readStrictJson(std::string_view text);

}  // namespace pw

#endif  // PW_BASE_JSON_STRICT_H_
