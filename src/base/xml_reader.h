#ifndef PW_BASE_XML_READER_H_
#define PW_BASE_XML_READER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// A strict reader for small XML 1.0 documents in UTF-8: it checks the
// document's well-formedness up to the end of its first element and gives
// that element, its child elements with their attributes and the exact bytes
// inside each child. Nothing after the first element is read.
namespace pw::xml {

// A name as written ("p:item") split at its colon. `space` is the namespace
// that the prefix (or, for an element without one, the default namespace)
// is bound to where the name stands; an undeclared prefix is kept as the
// namespace. A name with no colon, or with more than one, has no prefix.
struct Name {
  std::string prefix;
  std::string local;
  std::string space;

  // The name as written.
  std::string qualified() const { return prefix.empty() ? local : prefix + ":" + local; }
};

struct Attr {
  Name name;
  // The value with references resolved and line breaks (CR LF, a lone CR)
  // normalised to a line feed. Tabs and line feeds are kept rather than
  // turned into spaces, so that a rewritten file keeps them.
  std::string value;
};

struct Element {
  Name name;
  std::vector<Attr> attrs;  // in document order
  // The bytes between the end of the start tag and the start of the end tag,
  // exactly as in the input; empty for an empty-element tag.
  std::string innerXml;
};

struct Document {
  Element root;
  std::vector<Element> children;  // the root's child elements, in order
};

// A refusal: what is wrong and where (1-based line, 0-based byte offset).
class SyntaxError : public ErrorValue {
 public:
  SyntaxError(std::string message, size_t line, size_t offset)
      : message_(std::move(message)), line_(line), offset_(offset) {}
  std::string text() const override;
  const std::string& message() const { return message_; }
  size_t line() const { return line_; }
  size_t offset() const { return offset_; }

 private:
  std::string message_;
  size_t line_;
  size_t offset_;
};

// Reads `data` (UTF-8, no byte-order mark: the caller strips one) up to the
// end of its first element. Refused with a SyntaxError: malformed or
// truncated markup, no element, an XML declaration other than version 1.0 or
// with an encoding other than UTF-8, references to entities other than the
// five predefined ones, character references to non-characters, invalid
// UTF-8 or non-XML characters, duplicate attributes and mismatched tags. A
// document type declaration is skipped, never used.
std::pair<Document, Error> read(std::string_view data);

// Whether a code point is in the XML 1.0 character range.
bool isXmlChar(char32_t c);
// Whether `s` is an XML name (valid UTF-8, fifth-edition name characters).
bool isName(std::string_view s);

}  // namespace pw::xml

#endif  // PW_BASE_XML_READER_H_
