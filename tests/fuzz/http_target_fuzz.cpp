// libFuzzer target for the parsing of what a request names: URLs (the
// clients' parser, used for the upstream and proxies), percent-escapes, the
// query, the Host and Origin tests of the loopback rule. The whole input is
// read as each of these. Besides memory and undefined-behaviour errors it
// aborts when:
// - an http or https URL that parses is written back in a form that parses
//   differently;
// - escaping a path segment and decoding it again changes it, or the escape
//   leaves a byte outside the unreserved set;
// - a Host accepted as loopback names anything but localhost, 127.0.0.1 or
//   ::1 (with brackets and a port taken off);
// - an Origin accepted as loopback is not, read by the clients' URL parser,
//   an http or https URL of one of those hosts (stray brackets aside);
// - a header name's canonical form changes when made canonical again.
#include <cstdint>
#include <string>

#include "base/strings.h"
#include "fuzz_check.h"
#include "platform/http_url.h"
#include "server/http_types.h"
#include "server/loopback_host.h"
#include "server/sync_handler.h"

namespace {

using pw::fuzz::check;

bool sameUrl(const pw::HttpUrl& a, const pw::HttpUrl& b) {
  return a.scheme == b.scheme && a.userinfo == b.userinfo && a.host == b.host && a.port == b.port &&
         a.opaque == b.opaque && a.path == b.path && a.query == b.query && a.forceQuery == b.forceQuery;
}

bool isLoopbackName(const std::string& lowered) {
  return lowered == "localhost" || lowered == "127.0.0.1" || lowered == "::1";
}

void checkUrl(std::string_view text) {
  pw::HttpUrl url;
  if (pw::parseHttpUrl(text, &url)) return;
  // The clients take only these; a text without a scheme is no request URL.
  if (url.scheme != "http" && url.scheme != "https") return;
  pw::HttpUrl again;
  check(!pw::parseHttpUrl(url.text(), &again), "a parsed URL, written back, does not parse");
  check(sameUrl(url, again), "a parsed URL, written back, parses differently");
}

void checkEscape(std::string_view text) {
  std::string escaped = pw::escapePathSegment(text);
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    check(unreserved || (c == '%' && i + 2 < escaped.size()), "escaped segment holds a reserved byte");
  }
  std::optional<std::string> decoded = pw::percentDecode(escaped);
  check(decoded && *decoded == text, "an escaped segment does not decode to itself");
}

void checkHost(std::string_view hostport) {
  if (!pw::isLoopbackHostport(hostport)) return;
  std::string bare;
  for (char c : pw::asciiLower(hostport)) {
    if (c != '[' && c != ']') bare += c;
  }
  size_t colon = bare.rfind(':');
  bool named = isLoopbackName(bare) || (colon != std::string::npos && isLoopbackName(bare.substr(0, colon)));
  check(named, "a Host taken for loopback names another host");
}

void checkOrigin(std::string_view origin) {
  if (origin.empty() || !pw::isAllowedOrigin(origin)) return;
  pw::HttpUrl url;
  check(!pw::parseHttpUrl(origin, &url), "an accepted Origin does not parse as a URL");
  check(url.scheme == "http" || url.scheme == "https", "an accepted Origin is not http or https");
  // The loopback rule ignores stray brackets ("[::1]]" is ::1); nothing
  // else may differ.
  std::string bare;
  for (char c : pw::asciiLower(url.host)) {
    if (c != '[' && c != ']') bare += c;
  }
  check(isLoopbackName(bare), "an accepted Origin names another host");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = pw::fuzz::textOf(data, size);
  checkUrl(text);
  checkEscape(text);
  checkHost(text);
  checkOrigin(text);

  pw::Request r;
  r.rawQuery = std::string(text);
  (void)r.queryValue("force");
  std::string canonical = pw::canonicalHeaderName(text);
  check(pw::canonicalHeaderName(canonical) == canonical, "a canonical header name is not canonical");
  return 0;
}
