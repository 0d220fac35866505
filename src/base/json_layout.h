#ifndef PW_BASE_JSON_LAYOUT_H_
#define PW_BASE_JSON_LAYOUT_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Working on the raw text of JSON values, so that a document can be taken
// apart and put back together without touching what lies inside its values,
// with the reading rules and the output layout that the office suite's own
// files and the service's documents follow.
namespace pw {

// Whether `text` is exactly one JSON document (surrounding white space
// allowed) by the classic reader's rules: strict RFC 8259 syntax, up to
// 10000 levels of nesting, numbers of any size, and inside strings any bytes
// but control characters (invalid UTF-8 and lone surrogate escapes are
// accepted). A byte-order mark is refused.
bool isValidJson(std::string_view text);

// `text` with every digit of every exponent outside strings made "0", the
// length and everything else unchanged. Boost.JSON refuses exponents beyond
// 32 bits that the classic reader takes; where a number's value plays no
// part, parsing this copy gives its verdict and the same byte offsets.
std::string zeroExponents(std::string_view text);
// The same, on `text` itself: for a big text, no second copy.
void zeroExponentsInPlace(std::string& text);

// One member of a JSON object: its name with the escapes resolved, and the
// text of its value exactly as written (without surrounding white space).
struct JsonMember {
  std::string name;
  std::string raw;
};

// The members of the JSON object `text`, in file order, repeated names
// included. `text` is validated whole first; nullopt when it is not valid
// JSON or its value is not an object (null included).
std::optional<std::vector<JsonMember>> splitJsonObject(std::string_view text);

// The string that `raw`, a valid JSON value, holds, with its escapes resolved
// as the classic reader decodes it (invalid UTF-8 and lone surrogates become U+FFFD); nullopt
// when the value is not a string.
std::optional<std::string> jsonStringValue(std::string_view raw);

// A compact object of the given members in the given order: each name
// encoded by jsonQuote, each value text copied as it is (it must be valid).
std::string joinJsonObject(const std::vector<std::pair<std::string, std::string>>& members);

// A valid JSON value in the indented layout that the office suite's files
// have, with four
// spaces: each member or element on its own line, "name": value, closing
// brackets at the opener's indentation, empty {} and [] as two brackets.
// Literals and escapes are kept as written, except that unescaped "<", ">",
// "&", U+2028 and U+2029 become \u003c \u003e \u0026 \u2028 \u2029. No line
// feed follows the value.
std::string indentJson(std::string_view raw);

}  // namespace pw

#endif  // PW_BASE_JSON_LAYOUT_H_
