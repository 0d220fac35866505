#ifndef PW_BASE_UTF8_H_
#define PW_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace pw {

// The first rune of `s`, decoded strictly: an invalid or truncated sequence, an overlong form, a surrogate or a
// value above U+10FFFF gives valid == false and size 1.
struct DecodedRune {
  char32_t rune;
  size_t size;
  bool valid;
};
DecodedRune decodeRune(std::string_view s);

// Appends the UTF-8 form of the code point `r`.
void appendUtf8(std::string& out, char32_t r);

}  // namespace pw

#endif  // PW_BASE_UTF8_H_
