#ifndef PW_CACHE_UPSTREAM_URL_H_
#define PW_CACHE_UPSTREAM_URL_H_

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace pw {

// The URL under the upstream base URL `base` of the file that `path` (a
// request path or file-list entry, "/" first as a rule) names in the cache.
// One leading "/" is removed and every "/"-separated element is
// percent-encoded, every byte but letters, digits and "-._~" as %XX, so that
// an upstream decoding once reads exactly the cached name: "%", "#", "?" and
// ";" stay part of it. An element "." or "..", also between backslashes
// (which some servers take for separators), would leave the base path and is
// refused with errIllegalPath ("非法路径"); empty elements stay ("//x" keeps both slashes).
// The base's own path is put in the form a URL parser keeps as it is, so
// that both HTTP clients send the encoded path byte for byte.
std::pair<std::string, Error> upstreamUrl(std::string_view base, std::string_view path);

}  // namespace pw

#endif  // PW_CACHE_UPSTREAM_URL_H_
