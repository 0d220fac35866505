/*
 * Parses an XML document in one forward pass up to the end of its root element, keeping the root,
 * its direct children and their inner markup as source text. read hands the data to a Parser,
 * whose methods advance the shared offset pos_ and return false once an error is stored in err_;
 * callers pass that false straight up. The prolog must be read first, since it leaves pos_ at the
 * root's "<". Nesting is tracked on a stack rather than by recursion, and elements below the
 * children are checked but not kept.
 */
#include "base/xml_reader.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "base/utf8.h"

namespace pw::xml {
namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// These are all ASCII, so testing single bytes cannot match inside a multi-byte UTF-8 character.
bool isSpace(char32_t c) { return c == 0x20 || c == 0x9 || c == 0xA || c == 0xD; }

// Name characters as XML 1.0 (fifth edition) defines them.
bool isNameStart(char32_t c) {
  if (c < 0x80) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
  }
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// Digits, "-" and "." may follow but not begin a name: "a-1" is one, "1a" is not.
bool isNameChar(char32_t c) {
  return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
           return lower(x) == lower(y);
         });
}

// Splits at a single colon with text on both sides: "a:b" gives prefix "a" and local "b". ":a",
// "a:" and "a:b:c" stay whole in local, with an empty prefix.
Name splitName(std::string_view qualified) {
  Name name;
  size_t colon = qualified.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < qualified.size() &&
      qualified.find(':', colon + 1) == std::string_view::npos) {
    name.prefix = qualified.substr(0, colon);
    name.local = qualified.substr(colon + 1);
  } else {
    name.local = qualified;
  }
  return name;
}

// The namespace declarations of one element: prefix -> namespace, with ""
// for the default namespace.
using Bindings = std::vector<std::pair<std::string, std::string>>;

// xmlns="u" yields ("", "u") and xmlns:p="u" yields ("p", "u").
Bindings declarations(const std::vector<Attr>& attrs) {
  Bindings out;
  for (const Attr& a : attrs) {
    if (a.name.prefix.empty() && a.name.local == "xmlns") out.emplace_back("", a.value);
    if (a.name.prefix == "xmlns") out.emplace_back(a.name.local, a.value);
  }
  return out;
}

// Fills in the namespaces of an element's and its attributes' names from the
// declarations in scope, innermost first.
void resolve(Element& el, const std::vector<const Bindings*>& scopes) {
  // Stops at the first match, so a child's declaration hides the root's. An inner xmlns="" also
  // counts as a match and resets the default namespace to empty.
  auto lookup = [&](const std::string& prefix, std::string& space) {
    for (const Bindings* b : scopes) {
      for (const auto& [p, uri] : *b) {
        if (p == prefix) {
          space = uri;
          return true;
        }
      }
    }
    return false;
  };
  auto resolveName = [&](Name& n, bool isElement) {
    // The default namespace applies to elements; an attribute without a prefix stays in no
    // namespace.
    if (n.prefix.empty()) {
      if (isElement) lookup("", n.space);
      return;
    }
    if (n.prefix == "xml") {
      n.space = kXmlNamespace;
    } else if (n.prefix == "xmlns" || !lookup(n.prefix, n.space)) {
      // An undeclared prefix is no error: the prefix itself serves as the namespace, which keeps
      // differently prefixed names apart.
      n.space = n.prefix;
    }
  };
  resolveName(el.name, true);
  for (Attr& a : el.attrs) resolveName(a.name, false);
}

// Holds a view of the input, so the bytes must outlive the parser. One object serves one run,
// because pos_ and err_ are not reset.
class Parser {
 public:
  explicit Parser(std::string_view data) : data_(data) {}

  // After an error `doc` may be partly filled; read discards it then.
  Error run(Document& doc) {
    if (data_.empty()) {
      fail("文档为空");
    } else if (readProlog() && readRoot(doc)) {
      return Error();
    }
    return err_;
  }

 private:
  // Returns false, so that a parsing method can record an error and leave in one statement.
  bool fail(std::string message) { return failAt(pos_, std::move(message)); }

  bool failAt(size_t offset, std::string message) {
    // The first error wins: later calls leave it in place and skip the line count.
    if (!err_) {
      size_t line = 1;
      for (size_t i = 0; i < offset && i < data_.size(); ++i) {
        if (data_[i] == '\n' || (data_[i] == '\r' && (i + 1 >= data_.size() || data_[i + 1] != '\n'))) ++line;
      }
      err_ = Error(std::make_shared<SyntaxError>(std::move(message), line, offset));
    }
    return false;
  }

  bool atEnd() const { return pos_ >= data_.size(); }
  // Needs an earlier check that pos_ is not at the end.
  char byte() const { return data_[pos_]; }
  // May be called at the end, where the remaining view is empty and no non-empty text matches.
  bool startsWith(std::string_view s) const { return data_.substr(pos_).starts_with(s); }

  bool truncated() { return fail("文档不完整"); }

  // Decodes the character at pos_ without consuming it; refuses invalid
  // UTF-8 and characters outside the XML range.
  bool peekChar(char32_t& c, size_t& size) {
    if (atEnd()) return truncated();
    DecodedRune r = decodeRune(data_.substr(pos_));
    if (!r.valid) return fail("无效的 UTF-8 字节");
    if (!isXmlChar(r.rune)) return fail(format("不允许的字符 U+%s", hex(r.rune)));
    c = r.rune;
    size = r.size;
    return true;
  }

  // Advances by a whole character after peekChar's checks, so text skipped this way is still
  // validated.
  bool takeChar() {
    char32_t c = 0;
    size_t size = 0;
    if (!peekChar(c, size)) return false;
    pos_ += size;
    return true;
  }

  static std::string hex(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(c));
    return buf;
  }

  // Skips white space; true when there was some.
  bool skipSpace() {
    size_t start = pos_;
    while (!atEnd() && isSpace(static_cast<unsigned char>(byte()))) ++pos_;
    return pos_ > start;
  }

  bool expect(std::string_view s) {
    if (startsWith(s)) {
      pos_ += s.size();
      return true;
    }
    // When the input stops partway through `s`, it is reported as cut short rather than wrong: a
    // final "?" where "?>" is due, or nothing at all.
    if (data_.size() - pos_ < s.size() && s.starts_with(data_.substr(pos_))) return truncated();
    return fail(format("此处应为 %q", s));
  }

  // On success `name` views the input and pos_ stands on the first character that is not part of
  // it. Reaching the end after at least one character is no error here; the caller's next step has
  // to notice it.
  bool readName(std::string_view& name) {
    size_t start = pos_;
    char32_t c = 0;
    size_t size = 0;
    if (!peekChar(c, size)) return false;
    if (!isNameStart(c)) return fail("此处应为名称");
    pos_ += size;
    while (!atEnd()) {
      if (!peekChar(c, size)) return false;
      if (!isNameChar(c)) break;
      pos_ += size;
    }
    name = data_.substr(start, pos_ - start);
    return true;
  }

  bool readEq() {
    skipSpace();
    if (!expect("=")) return false;
    skipSpace();
    return true;
  }

  // A quoted value of the XML declaration, taken literally.
  bool readPseudoValue(std::string_view& value) {
    if (atEnd()) return truncated();
    char quote = byte();
    if (quote != '"' && quote != '\'') return fail("此处应为引号");
    // Steps over the opening quote first, so that the value begins after it.
    size_t start = ++pos_;
    while (!atEnd() && byte() != quote) {
      if (!takeChar()) return false;
    }
    if (atEnd()) return truncated();
    value = data_.substr(start, pos_ - start);
    ++pos_;
    return true;
  }

  // After "<?xml" at the very start of the document.
  bool readXmlDecl() {
    std::string_view value;
    // `space` says whether white space came before the next item. Without it,
    // version="1.0"encoding=... skips the encoding branch and fails at the final "?>". The order
    // version, encoding, standalone is fixed by the sequence of tests.
    bool space = skipSpace();
    if (!space || !startsWith("version")) return fail("XML 声明缺少 version");
    pos_ += 7;
    if (!readEq() || !readPseudoValue(value)) return false;
    if (value != "1.0") return fail(format("不支持的 XML 版本 %q", value));
    space = skipSpace();
    if (space && startsWith("encoding")) {
      pos_ += 8;
      if (!readEq() || !readPseudoValue(value)) return false;
      // peekChar decodes nothing but UTF-8, so another declared encoding has to be refused.
      if (!equalsIgnoreAsciiCase(value, "UTF-8")) return fail(format("不支持的编码 %q", value));
      space = skipSpace();
    }
    if (space && startsWith("standalone")) {
      pos_ += 10;
      if (!readEq() || !readPseudoValue(value)) return false;
      if (value != "yes" && value != "no") return fail(format("standalone 的值 %q 不合法", value));
      skipSpace();
    }
    return expect("?>");
  }

  // At "<?": a processing instruction, or the XML declaration when it opens
  // the document.
  bool readPI() {
    size_t start = pos_;
    pos_ += 2;
    std::string_view target;
    if (!readName(target)) return false;
    // The name is reserved in any letter case; just the lower-case form at offset 0 is a
    // declaration, so even a space before it leads to the error.
    if (equalsIgnoreAsciiCase(target, "xml")) {
      if (target == "xml" && start == 0) return readXmlDecl();
      return failAt(start, "XML 声明不在文档开头，或处理指令使用了保留名");
    }
    if (startsWith("?>")) {
      pos_ += 2;
      return true;
    }
    // At the end of input this test is passed over, and takeChar in the loop below reports the
    // truncation.
    if (!atEnd() && !isSpace(static_cast<unsigned char>(byte()))) return fail("处理指令名后应为空白");
    while (!startsWith("?>")) {
      if (!takeChar()) return false;
    }
    pos_ += 2;
    return true;
  }

  // At "<!--".
  bool readComment() {
    pos_ += 4;
    for (;;) {
      // Two hyphens may appear only as part of "-->", so "--->" is refused. With fewer than three
      // bytes left the third cannot be judged, and the document counts as truncated.
      if (startsWith("--")) {
        if (data_.size() - pos_ < 3) return truncated();
        if (data_[pos_ + 2] != '>') return fail("注释中不能出现 --");
        pos_ += 3;
        return true;
      }
      if (!takeChar()) return false;
    }
  }

  // At "<![CDATA[".
  bool readCData() {
    pos_ += 9;
    // "<" and "&" have no meaning in here, but takeChar still checks the characters and reports a
    // missing end.
    while (!startsWith("]]>")) {
      if (!takeChar()) return false;
    }
    pos_ += 3;
    return true;
  }

  // Called on the opening quote. Skipping the literal as a unit keeps a ">" or "]" inside it from
  // ending the document type declaration early.
  bool skipQuoted() {
    char quote = byte();
    ++pos_;
    while (!atEnd() && byte() != quote) {
      if (!takeChar()) return false;
    }
    if (atEnd()) return truncated();
    ++pos_;
    return true;
  }

  // At "<!DOCTYPE": skipped to its end, internal subset included; nothing
  // in it is used.
  bool skipDoctype() {
    pos_ += 9;
    for (;;) {
      if (atEnd()) return truncated();
      char b = byte();
      if (b == '>') {
        ++pos_;
        return true;
      }
      if (b == '"' || b == '\'') {
        if (!skipQuoted()) return false;
      } else if (b == '[') {
        ++pos_;
        if (!skipInternalSubset()) return false;
      } else if (!takeChar()) {
        return false;
      }
    }
  }

  // Called after "[" and ends after the matching "]". Quoted literals, comments and processing
  // instructions are skipped as units, because a "]" inside them does not close the subset.
  bool skipInternalSubset() {
    for (;;) {
      if (atEnd()) return truncated();
      char b = byte();
      if (b == ']') {
        ++pos_;
        return true;
      }
      bool ok = true;
      if (b == '"' || b == '\'') {
        ok = skipQuoted();
      } else if (startsWith("<!--")) {
        ok = readComment();
      } else if (startsWith("<?")) {
        // Moves past "<?" before searching, so that the "?" of "<?>" is not taken for the start of
        // "?>".
        pos_ += 2;
        while (ok && !startsWith("?>")) ok = takeChar();
        // The loop stops at "?>" or at a failure; pos_ moves on just in the first case.
        pos_ += ok ? 2 : 0;
      } else {
        ok = takeChar();
      }
      if (!ok) return false;
    }
  }

  // At "&": a character reference or one of the five predefined entities,
  // appended to `out` when given.
  bool readReference(std::string* out) {
    size_t start = pos_;
    ++pos_;
    if (startsWith("#")) {
      ++pos_;
      // A lower-case "x" alone marks hexadecimal; "&#X41;" fails for lack of digits.
      bool isHex = startsWith("x");
      if (isHex) ++pos_;
      char32_t value = 0;
      size_t digits = 0;
      while (!atEnd()) {
        char b = byte();
        int d = -1;
        if (b >= '0' && b <= '9') {
          d = b - '0';
        } else if (isHex && b >= 'a' && b <= 'f') {
          d = b - 'a' + 10;
        } else if (isHex && b >= 'A' && b <= 'F') {
          d = b - 'A' + 10;
        }
        if (d < 0) break;
        // Saturate above the Unicode range so that long numbers cannot wrap.
        value = std::min<char32_t>(value * (isHex ? 16 : 10) + static_cast<char32_t>(d), 0x110000);
        ++digits;
        ++pos_;
      }
      if (digits == 0) return atEnd() ? truncated() : fail("字符引用缺少数字");
      if (!expect(";")) return false;
      // Oversized numbers fail here as well, since the saturated 0x110000 lies just above the
      // allowed range. "&#x41;" gives 4 * 16 + 1 = 65, an "A". The error points at the "&", not at
      // the current position.
      if (!isXmlChar(value)) return failAt(start, "字符引用指向不允许的字符");
      if (out) appendUtf8(*out, value);
      return true;
    }
    std::string_view name;
    if (!readName(name) || !expect(";")) return false;
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (const auto& [entity, ch] : kPredefined) {
      if (name == entity) {
        // `out` is null for element text, where the reference is checked but its character is not
        // needed.
        if (out) *out += ch;
        return true;
      }
    }
    // Entities declared in a document type declaration end here too, because skipDoctype keeps
    // none of them.
    return failAt(start, format("未定义的实体 &%s;", name));
  }

  // An attribute value after its opening quote is found at pos_.
  bool readAttValue(std::string& value) {
    if (atEnd()) return truncated();
    char quote = byte();
    if (quote != '"' && quote != '\'') return fail("属性值应以引号开始");
    ++pos_;
    for (;;) {
      if (atEnd()) return truncated();
      char b = byte();
      // The other kind of quote is ordinary text inside the value.
      if (b == quote) {
        ++pos_;
        return true;
      }
      if (b == '<') return fail("属性值中不能出现 <");
      if (b == '&') {
        // The character goes straight into the value, past the tests below: "&lt;" may supply a
        // "<", and "&#13;" keeps a carriage return that a literal one would lose.
        if (!readReference(&value)) return false;
        continue;
      }
      if (b == '\r') {
        // Line breaks in the file are normalised to one line feed; tabs and
        // line feeds stay as they are, so that they come back when the value
        // is written out again.
        ++pos_;
        // Takes the LF of a CR LF pair along, so "a\r\nb" and "a\rb" both become "a\nb".
        if (!atEnd() && byte() == '\n') ++pos_;
        value += '\n';
        continue;
      }
      size_t start = pos_;
      if (!takeChar()) return false;
      value.append(data_.substr(start, pos_ - start));
    }
  }

  // At "<" of a start tag: its name, attributes and whether it is an
  // empty-element tag.
  bool readStartTag(std::string_view& qname, std::vector<Attr>& attrs, bool& empty) {
    ++pos_;
    if (!readName(qname)) return false;
    std::vector<std::pair<std::string_view, size_t>> names;  // with their offsets
    for (;;) {
      // Remembered until the tag's end has been ruled out: <a > and <a> are both fine, but <a
      // b="1"c="2"> fails for the missing space.
      bool space = skipSpace();
      if (atEnd()) return truncated();
      if (startsWith("/>")) {
        pos_ += 2;
        empty = true;
        break;
      }
      if (byte() == '>') {
        ++pos_;
        empty = false;
        break;
      }
      if (!space) return fail("属性前应有空白");
      size_t attrStart = pos_;
      std::string_view attrName;
      if (!readName(attrName) || !readEq()) return false;
      Attr attr{splitName(attrName), {}};
      if (!readAttValue(attr.value)) return false;
      names.emplace_back(attrName, attrStart);
      attrs.push_back(std::move(attr));
    }
    // Pairs sort by name and then by offset, so equal names become neighbours in source order and
    // dup[1] is the later one, where the error points. `attrs` is not sorted and keeps the
    // document's order.
    std::sort(names.begin(), names.end());
    auto dup = std::adjacent_find(names.begin(), names.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; });
    if (dup != names.end()) return failAt(dup[1].second, format("属性 %s 重复", dup->first));
    return true;
  }

  // Everything before the root element: the declaration, comments,
  // processing instructions, white space and one document type declaration.
  bool readProlog() {
    bool seenDoctype = false;
    for (;;) {
      skipSpace();
      if (atEnd()) return fail("文档中没有元素");
      bool ok;
      if (startsWith("<?")) {
        ok = readPI();
      } else if (startsWith("<!--")) {
        ok = readComment();
      } else if (startsWith("<!DOCTYPE") && !seenDoctype) {
        seenDoctype = true;
        ok = skipDoctype();
      } else if (byte() == '<' && data_.size() - pos_ > 1 && data_[pos_ + 1] != '!' && data_[pos_ + 1] != '/') {
        // pos_ stays on "<", which readStartTag steps over; whether a valid name follows is
        // checked there.
        return true;
      } else if (data_.size() - pos_ < 9 && std::string_view("<!DOCTYPE").starts_with(data_.substr(pos_))) {
        // Input ending in a lone "<" or in "<!DOC" is incomplete rather than wrong.
        return truncated();
      } else {
        return fail("根元素之前有不允许的内容");
      }
      if (!ok) return false;
    }
  }

  // The root element, read to its end tag; its children are collected.
  bool readRoot(Document& doc) {
    // Qualified names of the elements not yet closed, root first. A size of 1 means that the
    // position is directly inside the root.
    std::vector<std::string_view> open;
    std::string_view qname;
    bool empty = false;
    size_t rootInner = 0, childInner = 0;
    if (!readStartTag(qname, doc.root.attrs, empty)) return false;
    doc.root.name = splitName(qname);
    // Must live until the loop ends, because the children are resolved through its address.
    const Bindings rootScope = declarations(doc.root.attrs);
    resolve(doc.root, {&rootScope});
    // An empty root such as <r/> has no end tag to wait for; its innerXml stays as constructed.
    if (empty) return true;
    open.push_back(qname);
    rootInner = pos_;

    while (!open.empty()) {
      if (atEnd()) return fail(format("文档不完整：元素 <%s> 没有结束", open.back()));
      // Taken before anything is consumed: it marks where the inner markup ends and where a
      // mismatched end tag is reported.
      size_t tagStart = pos_;
      bool ok = true;
      if (startsWith("</")) {
        pos_ += 2;
        std::string_view endName;
        if (!readName(endName)) return false;
        skipSpace();
        if (!expect(">")) return false;
        if (endName != open.back()) {
          return failAt(tagStart, format("结束标签 </%s> 与 <%s> 不匹配", endName, open.back()));
        }
        open.pop_back();
        // After the pop, size 1 means that a direct child has just closed, and it is the last one
        // collected. In <r><c>hi</c></r>, childInner is 6 and tagStart 8, giving "hi"; the root
        // later gets the 9 bytes from offset 3, "<c>hi</c>".
        if (open.size() == 1) doc.children.back().innerXml = data_.substr(childInner, tagStart - childInner);
        if (open.empty()) doc.root.innerXml = data_.substr(rootInner, tagStart - rootInner);
      } else if (startsWith("<!--")) {
        ok = readComment();
      } else if (startsWith("<![CDATA[")) {
        ok = readCData();
      } else if (startsWith("<?")) {
        ok = readPI();
      } else if (startsWith("<!")) {
        // Input that ends within "<![CDATA[" counts as truncated; other "<!" markup is not allowed
        // in content.
        ok = data_.size() - pos_ < 9 && std::string_view("<![CDATA[").starts_with(data_.substr(pos_))
                 ? truncated()
                 : fail("元素内容中有不允许的标记");
      } else if (byte() == '<') {
        std::vector<Attr> attrs;
        if (!readStartTag(qname, attrs, empty)) return false;
        // Tested before the push below, so size 1 means that the root is the parent. For deeper
        // elements the attributes are checked and then dropped.
        if (open.size() == 1) {
          Element child{splitName(qname), std::move(attrs), {}};
          const Bindings childScope = declarations(child.attrs);
          // The child's own declarations come first, since lookup takes the first match.
          resolve(child, {&childScope, &rootScope});
          doc.children.push_back(std::move(child));
          childInner = pos_;
        }
        // An empty child is not pushed, so no end tag sets its innerXml.
        if (!empty) open.push_back(qname);
      } else if (byte() == '&') {
        ok = readReference(nullptr);
      } else {
        ok = readCharData();
      }
      if (!ok) return false;
    }
    return true;
  }

  // Text up to the next markup; "]]>" may not stand in it.
  bool readCharData() {
    // When readRoot calls this, the current byte is neither "<" nor "&", so a successful call
    // consumes at least one character and the outer loop advances.
    while (!atEnd() && byte() != '<' && byte() != '&') {
      if (startsWith("]]>")) return fail("文本中不能出现 ]]>");
      if (!takeChar()) return false;
    }
    return true;
  }

  std::string_view data_;
  // Byte offset of the next unread character. It must not pass data_.size(), or the substr calls
  // would throw.
  size_t pos_ = 0;
  Error err_;
};

}  // namespace

std::string SyntaxError::text() const { return format("XML 第 %d 行：%s", line_, message_); }

// Leaves out surrogates, U+FFFE, U+FFFF and the control characters below U+0020 other than tab, LF
// and CR.
bool isXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Colons are accepted anywhere, so "a:b" is a name; the empty string is not, although the loop
// finds nothing wrong with it.
bool isName(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = decodeRune(s.substr(i));
    if (!r.valid || !(i == 0 ? isNameStart(r.rune) : isNameChar(r.rune))) return false;
    i += r.size;
  }
  return !s.empty();
}

std::pair<Document, Error> read(std::string_view data) {
  Document doc;
  Error err = Parser(data).run(doc);
  // Returns a fresh document, so that a caller does not see the part read before the error.
  if (err) return {Document(), err};
  return {std::move(doc), Error()};
}

}  // namespace pw::xml
