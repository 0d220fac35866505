#include "cache/upstream_url.h"

#include "cache/store.h"
#include "platform/http_url.h"

namespace pw {
namespace {

// Whether `element`, split at backslashes too, holds a "." or ".." step.
bool hasDotStep(std::string_view element) {
  for (;;) {
    size_t cut = element.find('\\');
    std::string_view step = element.substr(0, cut);
    if (step == "." || step == "..") return true;
    if (cut == std::string_view::npos) return false;
    element.remove_prefix(cut + 1);
  }
}

}  // namespace

std::pair<std::string, Error> upstreamUrl(std::string_view base, std::string_view path) {
  if (path.starts_with("/")) path.remove_prefix(1);
  std::string encoded;
  for (;;) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    if (hasDotStep(element)) return {"", errIllegalPath};
    encoded += escapePathSegment(element);
    if (slash == std::string_view::npos) break;
    encoded += '/';
    path.remove_prefix(slash + 1);
  }
  // A base that does not parse is joined as it is; the client then reports
  // the whole URL as unparsable.
  HttpUrl parsed;
  std::string prefix = parseHttpUrl(base, &parsed) ? std::string(base) : parsed.text();
  return {prefix + "/" + encoded, Error()};
}

}  // namespace pw
