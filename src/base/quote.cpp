#include "base/quote.h"

#include <algorithm>
#include <iterator>

namespace pw {
namespace {

struct RuneRange {
  char32_t first;
  char32_t last;
};

constexpr RuneRange kPrintRanges[] = {
#include "base/isprint_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Escapes one rune the way strconv.Quote does inside double quotes.
void appendEscaped(std::string& out, char32_t r, std::string_view encoded) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintRune(r)) {
    out += encoded;
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

bool isPrintRune(char32_t r) {
  // The first range is the ASCII block; most texts never leave it.
  if (r >= 0x20 && r <= 0x7E) return true;
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t value, const RuneRange& range) { return value < range.first; });
  return it != std::begin(kPrintRanges) && r <= std::prev(it)->last;
}

DecodedRune decodeRune(std::string_view s) {
  const DecodedRune invalid{0xFFFD, 1, false};
  if (s.empty()) return invalid;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  size_t size = 0;
  char32_t r = 0;
  // The accepted range of the second byte excludes overlong forms,
  // surrogates and values above U+10FFFF, as Go's decoder does.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  if (s.size() < size) return invalid;
  for (size_t i = 1; i < size; ++i) {
    unsigned char b = byte(i);
    unsigned char min = i == 1 ? lo : 0x80;
    unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return invalid;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, size, true};
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscaped(out, d.rune, s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

}  // namespace pw
