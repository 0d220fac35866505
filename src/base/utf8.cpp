/*
 * Converts between UTF-8 and code points, strictly when reading and without checks when writing.
 * decodeRune takes the length, the first bits and the second byte's range from the lead byte, then
 * adds six bits per continuation byte. A failure reports size 1, so a caller can resume at the
 * next byte.
 */
#include "base/utf8.h"

namespace pw {

DecodedRune decodeRune(std::string_view s) {
  const DecodedRune invalid{0xFFFD, 1, false};
  // The size is 1 although nothing can be skipped, so callers must test for empty input before
  // advancing.
  if (s.empty()) return invalid;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  size_t size = 0;
  char32_t r = 0;
  // The accepted range of the second byte excludes overlong forms,
  // surrogates and values above U+10FFFF: none of them is valid UTF-8.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could begin nothing but overlong forms.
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
    // For E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, size, true};
}

// Surrogates and values above U+10FFFF are encoded without complaint; excluding them is up to the
// caller, as readReference does with isXmlChar.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace pw
