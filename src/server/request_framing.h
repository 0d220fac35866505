#ifndef PW_SERVER_REQUEST_FRAMING_H_
#define PW_SERVER_REQUEST_FRAMING_H_

#include <string>
#include <string_view>

#include "server/http_types.h"

namespace pw {

// Whether the request's body can be delimited in exactly one way. Refused,
// with the reason for the 400 reply after which the connection is closed:
// a Transfer-Encoding whose codings (all its fields, in order) do not end in
// one "chunked", and a request with both Content-Length and
// Transfer-Encoding. Another reader of the same bytes (a proxy, the parser)
// could otherwise take the body for the next request. "" when the framing is
// sound.
std::string requestFramingRefusal(const Headers& headers);

// Whether the comma-separated list `value` (a header's value, such as
// Connection's or Expect's) holds `token`, compared without regard to case.
bool headerListHas(std::string_view value, std::string_view token);

}  // namespace pw

#endif  // PW_SERVER_REQUEST_FRAMING_H_
