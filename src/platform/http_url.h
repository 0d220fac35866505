#ifndef PW_PLATFORM_HTTP_URL_H_
#define PW_PLATFORM_HTTP_URL_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace pw {

// An absolute URL split into its parts, one reading for the HTTP clients of
// every platform and their proxy rule, so that both send the same request
// and report the same errors.
struct HttpUrl {
  std::string scheme;    // lower case; "" when the text has none
  std::string userinfo;  // as written, without "@"
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // digits, or "" when none is written
  std::string opaque;    // the rest of "scheme:rest" without "//" or "/"
  std::string path;      // escaped as it goes on the wire; may be ""
  std::string query;     // without "?"; "" when absent
  bool forceQuery = false;  // the text ended in a lone "?"

  // The port, or the scheme's default (80, 443, 1080 for socks5).
  std::string portOrDefault() const;
  // "host:port" with the default port, an IPv6 host in brackets.
  std::string hostPort() const;
  // The URL as sent and shown: scheme, userinfo, host, port, path and query.
  std::string text() const;

  bool operator==(const HttpUrl&) const = default;
};

// Parses `text` as an absolute or relative URL. The path is kept as written when it is
// validly escaped and escaped otherwise; a fragment is dropped. The error
// reads `parse "<text>": <reason>`.
Error parseHttpUrl(std::string_view text, HttpUrl* out);

// One path segment for a URL: every byte but letters, digits and "-._~" as
// %XX with upper-case hex digits, "/" included, so that a server decoding
// once gets the bytes back and no reserved character keeps a meaning.
std::string escapePathSegment(std::string_view segment);

// A whole path for a URL, as a redirect's Location gives it: letters, digits
// and -_.~$&+,/:;=@ stay, every other byte becomes %XX (upper-case hex).
std::string escapeUrlPath(std::string_view path);
// Every byte outside ASCII as %xx (lower-case hex), the rest as it is: what
// keeps a header value holding a raw query ASCII.
std::string escapeNonAscii(std::string_view text);

}  // namespace pw

#endif  // PW_PLATFORM_HTTP_URL_H_
