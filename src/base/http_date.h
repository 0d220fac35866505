#ifndef PW_BASE_HTTP_DATE_H_
#define PW_BASE_HTTP_DATE_H_

#include <chrono>
#include <optional>
#include <string_view>

namespace pw {

// A time as HTTP writes it, in UTC: "Sun, 06 Nov 1994 08:49:37 GMT", or
// one of the two older forms that servers still send, "Sunday, 06-Nov-94
// 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". Nothing when `text` is none
// of them or names no real day and time. The weekday is not checked
// against the date: a server's wrong weekday changes no time.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

}  // namespace pw

#endif  // PW_BASE_HTTP_DATE_H_
