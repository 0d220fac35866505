/*
 * Appends JSON text straight to one string, with no tree in between. Each value or member name
 * first calls separate(), which decides on the comma from a stack with one flag per open
 * container. A member name sets a further flag, so that the value after its colon gets no comma.
 */
#include "base/json_writer.h"

#include "base/utf8.h"

namespace pw {
namespace {

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Control characters, and the HTML-sensitive "<", ">" and "&".
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    // Bytes from 0x80 up are taken one decoded character at a time, and d.size moves the loop on.
    DecodedRune d = decodeRune(s);
    if (!d.valid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028) {
      out += "\\u2028";
    } else if (d.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out += s.substr(0, d.size);
    }
    s.remove_prefix(d.size);
  }
  out += '"';
}

}  // namespace

std::string jsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

void JsonWriter::separate() {
  // The name already placed the comma and marked the object as filled; the flag serves one value
  // only.
  if (afterName_) {
    afterName_ = false;
    return;
  }
  // A value outside any container has no neighbour to be parted from.
  if (hasElement_.empty()) return;
  if (hasElement_.back()) out_ += ',';
  // For [1,2] the first call finds false and writes no comma, the second finds true and writes
  // one.
  hasElement_.back() = true;
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  // Pushed after separate(), which must still see the flag of the enclosing container.
  hasElement_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  // Popping an empty vector would be undefined, hence the test. The enclosing container was marked
  // when this object began.
  if (!hasElement_.empty()) hasElement_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  hasElement_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  if (!hasElement_.empty()) hasElement_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::member(std::string_view name) {
  // Puts the comma before the name, not between name and value.
  separate();
  appendQuoted(out_, name);
  out_ += ':';
  afterName_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  appendQuoted(out_, s);
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t n) {
  separate();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

}  // namespace pw
