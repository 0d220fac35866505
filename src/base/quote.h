#ifndef PW_BASE_QUOTE_H_
#define PW_BASE_QUOTE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace pw {

// Double-quotes `s` with escapes, as error texts show a name (the %q verb): \a \b \f
// \n \r \t \v \\ \", printable Unicode kept as UTF-8, other runes as \xNN,
// \uNNNN or \UNNNNNNNN, and each byte of invalid UTF-8 as \xNN.
std::string quote(std::string_view s);

// Whether a code point is shown as it is inside quotes: letters,
// marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintRune(char32_t r);

}  // namespace pw

#endif  // PW_BASE_QUOTE_H_
