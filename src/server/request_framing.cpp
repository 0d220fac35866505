#include "server/request_framing.h"

#include <string_view>
#include <vector>

#include "base/strings.h"

namespace pw {
namespace {

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The codings of every Transfer-Encoding field, in order; empty list
// elements are skipped, as the list syntax allows.
std::vector<std::string> transferCodings(const Headers& headers) {
  std::vector<std::string> codings;
  for (const auto& [name, value] : headers.fields()) {
    if (!equalFoldAscii(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view item = trimOws(rest.substr(0, comma));
      if (!item.empty()) codings.push_back(asciiLower(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings;
}

}  // namespace

bool headerListHas(std::string_view value, std::string_view token) {
  for (;;) {
    size_t comma = value.find(',');
    if (equalFoldAscii(trimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

std::string requestFramingRefusal(const Headers& headers) {
  if (!headers.has("Transfer-Encoding")) return "";
  if (headers.has("Content-Length")) return "both Content-Length and Transfer-Encoding";
  // "chunked" must be the last coding and may be applied only once; with any
  // other list the body's end is unknown.
  std::vector<std::string> codings = transferCodings(headers);
  int chunked = 0;
  for (const std::string& c : codings) chunked += c == "chunked";
  if (codings.empty() || codings.back() != "chunked" || chunked != 1) return "unsupported transfer encoding";
  return "";
}

}  // namespace pw
