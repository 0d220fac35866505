#include "base/json_layout.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>

#include "base/json_events.h"
#include "base/json_writer.h"
#include "base/utf8.h"

namespace pw {

namespace {

namespace bj = boost::json;

// The classic reader nests at most this deep; deeper text is refused alike.
constexpr size_t kMaxDepth = 10000;


bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at text[pos], or -1.
int32_t hex4(std::string_view text, size_t pos) {
  if (pos + 4 > text.size()) return -1;
  int32_t v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    int h = hexValue(text[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Boost.JSON refuses surrogate escapes that do not pair up, which the
// classic reader accepts. This copy replaces every surrogate escape by "\u0041" (exponents
// are zeroed afterwards, zeroExponents). Only digits change, never a quote,
// backslash or bracket, so the syntax verdict stays the same.
std::string neutralise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        int32_t unit = text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
        if (unit >= 0xD800 && unit < 0xE000) {
          out += "\\u0041";
          i += 5;
          continue;
        }
        out += c;
        c = text[++i];
      }
      out += c;
      continue;
    }
    out += c;
    if (c == '"') inString = true;
  }
  zeroExponentsInPlace(out);
  return out;
}

// The end of the string whose opening quote is at text[pos] (one past its
// closing quote). The text is valid JSON.
size_t stringEnd(std::string_view text, size_t pos) {
  for (size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at text[pos] in valid JSON. Iterative, so
// deep nesting costs no stack.
size_t valueEnd(std::string_view text, size_t pos) {
  size_t depth = 0;
  size_t i = pos;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      i = stringEnd(text, i);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i;
    } else if (depth == 0) {
      // A number or a literal: it runs to the next delimiter.
      while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
             text[i] != ':') {
        ++i;
      }
      return i;
    } else {
      ++i;
    }
    if (depth == 0) return i;
  }
  return i;
}

size_t skipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos;
}

constexpr uint32_t kReplacement = 0xFFFD;

// The length of the valid UTF-8 sequence at s[pos], or 0 when the bytes
// there do not form one (overlong, surrogate, beyond U+10FFFF, truncated).
size_t utf8Length(std::string_view s, size_t pos) {
  auto byte = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = byte(i);
    return b >= lo && b <= hi;
  };
  unsigned b0 = byte(pos);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(pos + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(pos + 1, lo, hi) && cont(pos + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(pos + 1, lo, hi) && cont(pos + 2) && cont(pos + 3) ? 4 : 0;
  }
  return 0;
}

// Resolves the escapes of the valid JSON string `quoted` (lone surrogates
// and invalid UTF-8 become U+FFFD).
std::string decodeString(std::string_view quoted) {
  std::string out;
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c != '\\') {
      size_t n = utf8Length(s, i);
      if (n == 0) {
        appendUtf8(out, kReplacement);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t r = static_cast<uint32_t>(hex4(s, i));
        i += 4;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate followed by an escaped low one makes a pair;
          // anything else is a lone surrogate.
          int32_t low = i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' ? hex4(s, i + 2) : -1;
          if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            i += 6;
          } else {
            r = kReplacement;
          }
        }
        appendUtf8(out, r);
        break;
      }
      default:  // '"', '\\' and '/'
        out += e;
    }
  }
  return out;
}

// Copies the string at text[pos] with the output escapes of jsonQuote and
// returns the position after it.
size_t copyString(std::string_view text, size_t pos, std::string& out) {
  size_t end = stringEnd(text, pos);
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = pos; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xE2 && i + 2 < end && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & ~1u) == 0xA8) {
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(text[i + 2]) & 0xF];
      i += 2;
    } else {
      out += static_cast<char>(c);
      if (c == '\\') out += text[++i];
    }
  }
  return end;
}

void newline(std::string& out, size_t depth) {
  out += '\n';
  out.append(4 * depth, ' ');
}

}  // namespace

std::string zeroExponents(std::string_view text) {
  std::string out(text);
  zeroExponentsInPlace(out);
  return out;
}

void zeroExponentsInPlace(std::string& out) {
  bool inString = false;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if ((c == 'e' || c == 'E') && i > 0 && isDigit(out[i - 1])) {
      size_t j = i + 1;
      if (j < out.size() && (out[j] == '+' || out[j] == '-')) ++j;
      for (; j < out.size() && isDigit(out[j]); ++j) out[j] = '0';
      i = j - 1;
    }
  }
}

bool isValidJson(std::string_view text) {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  bj::basic_parser<JsonEventsIgnored> parser(options);
  std::string copy = neutralise(text);
  bj::error_code ec;
  size_t used = parser.write_some(false, copy.data(), copy.size(), ec);
  return !ec && used == copy.size();
}

std::optional<std::vector<JsonMember>> splitJsonObject(std::string_view text) {
  if (!isValidJson(text)) return std::nullopt;
  size_t i = skipSpace(text, 0);
  if (text[i] != '{') return std::nullopt;
  std::vector<JsonMember> members;
  i = skipSpace(text, i + 1);
  while (text[i] != '}') {
    size_t nameEnd = stringEnd(text, i);
    JsonMember member;
    member.name = decodeString(text.substr(i, nameEnd - i));
    size_t start = skipSpace(text, skipSpace(text, nameEnd) + 1);  // past the colon
    size_t end = valueEnd(text, start);
    member.raw = std::string(text.substr(start, end - start));
    members.push_back(std::move(member));
    i = skipSpace(text, end);
    if (text[i] == ',') i = skipSpace(text, i + 1);
  }
  return members;
}

std::optional<std::string> jsonStringValue(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  return decodeString(raw);
}

std::string joinJsonObject(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [name, raw] : members) {
    if (out.size() > 1) out += ',';
    out += jsonQuote(name);
    out += ':';
    out += raw;
  }
  out += '}';
  return out;
}

std::string indentJson(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 2);
  size_t depth = 0;
  // An opened bracket waits for its first element before it indents, so that
  // empty objects and arrays stay "{}" and "[]".
  bool needIndent = false;
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      newline(out, ++depth);
    }
    switch (c) {
      case '"':
        i = copyString(raw, i, out);
        continue;
      case '{':
      case '[':
        out += c;
        needIndent = true;
        break;
      case ',':
        out += c;
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          newline(out, --depth);
        }
        out += c;
        break;
      default:  // a byte of a number or a literal
        out += c;
    }
    ++i;
  }
  return out;
}

}  // namespace pw
