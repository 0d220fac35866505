#ifndef PW_BASE_STRINGS_H_
#define PW_BASE_STRINGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pw {

// `s` without white space at either end (a version in "current.txt" written
// by any editor is still found): the ASCII
// blanks and the other Unicode white space (U+0085, U+00A0, the Zs spaces,
// U+2028, U+2029), in UTF-8.
std::string_view trimSpace(std::string_view s);

// The comma-separated items of `text` (names, paths): split at each ASCII
// comma, white space trimmed from each piece, empty pieces dropped, order
// and repetitions kept. A full-width comma is part of an item.
std::vector<std::string> splitList(std::string_view text);

// `s` with A-Z turned into a-z; other bytes unchanged.
std::string asciiLower(std::string_view s);
char asciiLower(char c);
// Byte comparison without regard to ASCII letter case.
bool equalFoldAscii(std::string_view a, std::string_view b);

// Each byte as two lower-case hexadecimal digits.
std::string hexLower(std::string_view bytes);

// Decodes the %XX escapes of a URL component (with `plusAsSpace`, also "+"
// as a space, as in a form value); no value when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace = false);

}  // namespace pw

#endif  // PW_BASE_STRINGS_H_
