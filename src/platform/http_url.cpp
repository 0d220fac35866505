/*
 * Parses URL text into the fields of an HttpUrl, writes those fields back as text or as a host and
 * port pair, and percent-escapes strings for use in URLs. Parsing narrows the text step by step:
 * the fragment comes off first, then the scheme, the query and the authority, and what is left
 * becomes the path. Each step either fills its own fields of the shared output object or returns
 * an Error, which ends the parse. The host is stored unescaped and without brackets, while
 * userinfo, query and path are stored in the escaped form that goes back into the text.
 */
#include "platform/http_url.h"

#include "base/format.h"
#include "base/quote.h"

namespace pw {
namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passes isHex, since anything else falls through to the last line and
// yields a meaningless number. 'f' gives 15 and 'C' gives 12.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Characters that may stand unescaped in a path as sent: a path holding
// only these goes on the wire as written.
bool pathKeeps(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    // '%' may pass here because parseParts has already rejected malformed escapes, so any '%' left
    // starts a valid one.
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
    case '/':
      return true;
    default:
      return false;
  }
}

// Characters that stay as they are when a path is escaped for a URL.
bool pathEscapeKeeps(char c) {
  // '%' is absent from this set because the input counts as plain text: a literal '%' has to
  // become "%25" to survive a later unescape.
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',': case '/': case ':':
    case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// ASCII characters allowed in a host name, besides %-escapes.
bool hostKeeps(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

bool userinfoKeeps(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// The first malformed %-escape of s, as the error names it; "" when all are valid.
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape cut off by the end of the text is malformed too, so "/a%4" yields "%4"; substr
    // shortens the result instead of reading past the end.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::string(s.substr(i, 3));
    i += 2;
  }
  return "";
}

Error escapeError(std::string_view bad) { return newError("invalid URL escape " + quote(bad)); }

// Run badEscape or an equal check first: the digits go to unhex untested. "%41" becomes 4 * 16 + 1
// = 65, the letter 'A'.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escapeWith(std::string_view s, bool (*keeps)(char), const char* hex = "0123456789ABCDEF") {
  std::string out;
  for (char c : s) {
    if (keeps(c)) {
      out += c;
    } else {
      // The unsigned copy keeps bytes from 0x80 up from giving a negative table index where char
      // is signed. Byte 0xC3 splits into 12 and 3, written "%C3".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

// Takes the port with its leading colon. An empty string and a lone ":" both pass, and parseHost
// stores an empty port for either.
bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits the scheme off: no scheme unless the text starts with a letter
// and reaches ":" through scheme characters.
Error splitScheme(std::string_view text, std::string* scheme, std::string_view* rest) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or sign can't open a scheme, so "1a:b" is left whole with no scheme, and
      // parseParts then rejects the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return newError("missing protocol scheme");
      // Lower-casing lets portOrDefault compare schemes exactly, so "HTTPS:" still gets port 443.
      for (char s : text.substr(0, i)) *scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      *rest = text.substr(i + 1);
      return Error();
    }
    // Any other character before the colon means there is no scheme, as in "/a:b", where the slash
    // stops the scan.
    break;
  }
  *rest = text;
  return Error();
}

Error parseHost(std::string_view host, HttpUrl* out) {
  std::string_view name = host;
  // Brackets keep the colons of an IPv6 literal apart from the port colon: "[::1]:8080" gives the
  // name "::1" and the port "8080".
  if (host.starts_with("[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return newError("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validPort(colonPort)) return newError(format("invalid port %q after host", colonPort));
    name = host.substr(1, close - 1);
    out->port = colonPort.empty() ? "" : std::string(colonPort.substr(1));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validPort(colonPort)) return newError(format("invalid port %q after host", colonPort));
    name = host.substr(0, colon);
    out->port = std::string(colonPort.substr(1));
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size() || !isHex(name[i + 1]) || !isHex(name[i + 2])) return escapeError(name.substr(i, 3));
      // Only non-ASCII bytes (and "%25" of a zone) may be escaped in a host.
      if (unhex(name[i + 1]) < 8 && name.substr(i, 3) != "%25") return escapeError(name.substr(i, 3));
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x80 && !hostKeeps(c)) {
      return newError("invalid character " + quote(std::string_view(&name[i], 1)) + " in host name");
    }
  }
  out->host = unescape(name);
  return Error();
}

Error parseAuthority(std::string_view authority, HttpUrl* out) {
  // Splitting at the last '@' leaves earlier ones in the userinfo: "a@b@host" has userinfo "a@b"
  // and host "host".
  size_t at = authority.rfind('@');
  if (Error err = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), out)) return err;
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!userinfoKeeps(c)) return newError("net/url: invalid userinfo");
  }
  // userinfoKeeps lets '%' through by itself, so the escapes need their own check. The text is
  // then stored still escaped, and text() can write it back unchanged.
  if (std::string bad = badEscape(userinfo); !bad.empty()) return escapeError(bad);
  out->userinfo = std::string(userinfo);
  return Error();
}

Error parseParts(std::string_view text, HttpUrl* out) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return newError("net/url: invalid control character in URL");
  }
  std::string_view rest;
  if (Error err = splitScheme(text, &out->scheme, &rest)) return err;

  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    out->forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // Spaces alone are escaped, so "q=a b" becomes "q=a%20b" and existing escapes stay as they
    // are. Cutting the query off before the authority is read keeps a '/' or '@' inside it from
    // being taken for a delimiter.
    out->query = escapeWith(rest.substr(q + 1), [](char c) { return c != ' '; });
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("/")) {
    // Rootless text after a scheme is opaque: it has no host.
    if (!out->scheme.empty()) {
      out->opaque = std::string(rest);
      return Error();
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return newError("first path segment in URL cannot contain colon");
    }
  }
  if ((!out->scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (Error err = parseAuthority(authority.substr(0, slash), out)) return err;
  }

  if (std::string bad = badEscape(rest); !bad.empty()) return escapeError(bad);
  bool asWritten = true;
  for (char c : rest) asWritten = asWritten && pathKeeps(c);
  // Unescaping first prevents double escaping: "/a b%41" becomes "/a%20bA", where escaping it
  // directly would turn "%41" into "%2541".
  out->path = asWritten ? std::string(rest) : escapeWith(unescape(rest), pathEscapeKeeps);
  return Error();
}

// The host as written in a URL: an IPv6 literal (or any host that a parser
// would take for one) in brackets.
std::string bracketed(std::string host) {
  if (host.find(':') != std::string::npos || host.starts_with("[")) return "[" + host + "]";
  return host;
}

}  // namespace

std::string HttpUrl::portOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "80";
}

std::string HttpUrl::hostPort() const {
  // The port is always present and IPv6 hosts are bracketed: host "::1" with scheme "https" and no
  // port gives "[::1]:443".
  return bracketed(host) + ":" + portOrDefault();
}

std::string HttpUrl::text() const {
  std::string out = scheme.empty() ? "" : scheme + ":";
  // An opaque URL has neither authority nor path, so its text directly follows the scheme; the
  // query is still added below.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
      out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      // A "%" in the host (a zone, read from "%25") goes back escaped, so
      // that the text parses to the same host.
      out += bracketed(escapeWith(host, [](char c) { return c != '%'; }));
      if (!port.empty()) out += ":" + port;
    }
    out += path;
  }
  if (!query.empty() || forceQuery) out += "?" + query;
  return out;
}

// Escapes '/' as well, so the result stays one segment: "a/b" becomes "a%2Fb". escapeUrlPath
// leaves slashes alone and suits whole paths. Both expect unescaped input, since a '%' turns into
// "%25".
std::string escapePathSegment(std::string_view segment) {
  return escapeWith(segment, [](char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
}

std::string escapeUrlPath(std::string_view path) { return escapeWith(path, pathEscapeKeeps); }

// ASCII passes through untouched, '%' included, so existing escapes survive and a second call
// changes nothing. Bytes C3 A9 become "%c3%a9", with lower-case digits unlike the other escapers.
std::string escapeNonAscii(std::string_view text) {
  return escapeWith(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; }, "0123456789abcdef");
}

// The output is reset first, so text must not be a view into one of its fields. After an error it
// may hold the parts read so far.
Error parseHttpUrl(std::string_view text, HttpUrl* out) {
  *out = HttpUrl();
  size_t hash = text.find('#');
  std::string_view main = text.substr(0, hash);
  if (Error err = parseParts(main, out)) return errorf("parse %q: %v", main, err);
  // The fragment is checked for malformed escapes but not stored, so text() never gives it back.
  if (hash != std::string_view::npos) {
    if (std::string bad = badEscape(text.substr(hash + 1)); !bad.empty()) {
      return errorf("parse %q: %v", text, escapeError(bad));
    }
  }
  return Error();
}

}  // namespace pw
