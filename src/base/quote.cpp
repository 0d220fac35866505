/*
 * Turns arbitrary bytes into one printable, double-quoted literal. quote walks its input through
 * decodeRune: a byte that does not decode becomes a \x escape, and a decoded rune goes to
 * appendEscaped, which asks isPrintRune whether it may stand unchanged. The loop ends because
 * decodeRune reports a size of at least 1, for invalid input too.
 */
#include "base/quote.h"

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace pw {
namespace {

struct RuneRange {
  char32_t first;
  char32_t last;
};

// isPrintRune bisects this table, so the included ranges must stay sorted and must not overlap;
// both ends belong to a range.
constexpr RuneRange kPrintRanges[] = {
#include "base/isprint_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first: 0x1F with 2 digits uses shifts 4 and 0 and gives "1f".
void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Escapes one rune the way strconv.Quote does inside double quotes.
void appendEscaped(std::string& out, char32_t r, std::string_view encoded) {
  // Tested before isPrintRune, because both characters are printable and would otherwise be copied
  // bare.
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
  // Finds the first range that begins after r; the one before it, if there is one, is the sole
  // candidate.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t value, const RuneRange& range) { return value < range.first; });
  return it != std::begin(kPrintRanges) && r <= std::prev(it)->last;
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
