#include "base/http_date.h"

#include <array>
#include <cstdint>

namespace pw {
namespace {

using namespace std::chrono;

// The number in `s` (digits only, a leading space allowed for a day), or
// nothing.
std::optional<int> number(std::string_view s, bool leadingSpace = false) {
  if (leadingSpace && !s.empty() && s[0] == ' ') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::optional<unsigned> monthOf(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (s == kMonths[i]) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

// "HH:MM:SS".
std::optional<seconds> timeOfDay(std::string_view s) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  auto h = number(s.substr(0, 2));
  auto m = number(s.substr(3, 2));
  auto sec = number(s.substr(6, 2));
  // A leap second reads as the last second of its minute.
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return hours(*h) + minutes(*m) + seconds(*sec == 60 ? 59 : *sec);
}

std::optional<sys_seconds> at(std::optional<int> y, std::optional<unsigned> mon, std::optional<int> d,
                              std::optional<seconds> t) {
  if (!y || !mon || !d || !t) return std::nullopt;
  const year_month_day ymd{year(*y), month(*mon), day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + *t;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<sys_seconds> imfFixdate(std::string_view s) {
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s.substr(25) != " GMT") {
    return std::nullopt;
  }
  return at(number(s.substr(12, 4)), monthOf(s.substr(8, 3)), number(s.substr(5, 2)), timeOfDay(s.substr(17, 8)));
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<sys_seconds> rfc850(std::string_view s) {
  size_t comma = s.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  s.remove_prefix(comma + 2);
  if (s.size() != 22 || s[2] != '-' || s[6] != '-' || s[9] != ' ' || s.substr(18) != " GMT") return std::nullopt;
  std::optional<int> yy = number(s.substr(7, 2));
  // A two-digit year is the one of this century or the last that is
  // nearer; the form went out of use long before 2070.
  if (yy) *yy += *yy < 70 ? 2000 : 1900;
  return at(yy, monthOf(s.substr(3, 3)), number(s.substr(0, 2)), timeOfDay(s.substr(10, 8)));
}

// "Sun Nov  6 08:49:37 1994"
std::optional<sys_seconds> asctime(std::string_view s) {
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return std::nullopt;
  return at(number(s.substr(20, 4)), monthOf(s.substr(4, 3)), number(s.substr(8, 2), true), timeOfDay(s.substr(11, 8)));
}

}  // namespace

std::optional<sys_seconds> parseHttpDate(std::string_view text) {
  if (auto t = imfFixdate(text)) return t;
  if (auto t = rfc850(text)) return t;
  return asctime(text);
}

}  // namespace pw
