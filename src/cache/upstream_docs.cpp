#include "cache/upstream_docs.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <optional>

#include "base/format.h"
#include "base/json_events.h"
#include "base/json_layout.h"
#include "base/json_writer.h"

namespace pw {
namespace {

namespace json = boost::json;

// --- Text repairs that make the strings read like a classic JSON reader's.

std::optional<uint32_t> hex4(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

// An escaped surrogate that is not the first half of a valid pair reads as
// U+FFFD; the parser would refuse it, so it is rewritten as \uFFFD first.
// Escapes only occur inside strings; outside them a backslash stays invalid.
std::string replaceLoneSurrogates(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '\\' || i + 1 >= in.size()) {
      out += in[i++];
      continue;
    }
    if (in[i + 1] != 'u') {
      out.append(in.substr(i, 2));
      i += 2;
      continue;
    }
    std::optional<uint32_t> unit = hex4(in.substr(i + 2));
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
      out.append(in.substr(i, 2));
      i += 2;
      continue;
    }
    if (*unit <= 0xDBFF && in.substr(i + 6, 2) == "\\u") {
      std::optional<uint32_t> low = hex4(in.substr(i + 8));
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        out.append(in.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out += "\\uFFFD";
    i += 6;
  }
  return out;
}

bool isCont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the valid UTF-8 sequence at the start of s, or 0.
size_t validRuneLength(std::string_view s) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return s.size() >= 2 && isCont(b(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (s.size() < 3 || !isCont(b(2))) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return b(1) >= lo && b(1) <= hi ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (s.size() < 4 || !isCont(b(2)) || !isCont(b(3))) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return b(1) >= lo && b(1) <= hi ? 4 : 0;
  }
  return 0;
}

// Each byte that does not begin a valid UTF-8 sequence becomes U+FFFD.
std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = validRuneLength(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// True when `key` equals "version" under simple Unicode case folding: ASCII
// letters in either case, and the long s (U+017F) for "s".
bool isVersionKey(std::string_view key) {
  static constexpr std::string_view kName = "version";
  for (char want : kName) {
    if (key.empty()) return false;
    char c = key.front();
    if (c == want || c == want - ('a' - 'A')) {
      key.remove_prefix(1);
    } else if (want == 's' && key.starts_with("\xC5\xBF")) {
      key.remove_prefix(2);
    } else {
      return false;
    }
  }
  return key.empty();
}

// --- The reader: parse events decide what the typed value receives.

enum class Shape { VersionObject, StringList };

class DocHandler : public JsonEventsIgnored {
 public:
  explicit DocHandler(Shape shape) : shape_(shape) {}

  std::string version;
  std::vector<std::string> list;
  std::string typeError;  // the first value of the wrong kind, if any

  bool on_object_begin(json::error_code&) { return open("object", Shape::VersionObject); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code&) { return open("array", Shape::StringList); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    if (depth_ == 1) keyMatches_ = isVersionKey(part_);
    part_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    part_.append(s.data(), s.size());
    std::string text = std::move(part_);
    part_.clear();
    if (!wantsValue()) return true;
    if (depth_ == 0) return mismatch("string");
    if (shape_ == Shape::VersionObject) version = toValidUtf8(text);
    else return addEntry(toValidUtf8(text), ec);
    return true;
  }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return scalar("number"); }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) { return scalar("number"); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar("number"); }
  bool on_bool(bool, json::error_code&) { return scalar("bool"); }
  bool on_null(json::error_code& ec) {
    // A null leaves a string as it was; in the list it is one empty entry.
    if (wantsValue() && depth_ == 1 && shape_ == Shape::StringList) return addEntry(std::string(), ec);
    return true;
  }

  std::string limitError;  // set when the list is longer than allowed

 private:
  // One entry more of the list; the parse stops past the limit, as the
  // entries' memory would grow with it.
  bool addEntry(std::string entry, json::error_code& ec) {
    if (list.size() >= kMaxReleaseFiles) {
      limitError = format("filelist.json 超过 %d 项", kMaxReleaseFiles);
      ec = json::error::syntax;  // stops the parse; limitError says why
      return false;
    }
    list.push_back(std::move(entry));
    return true;
  }

  // Whether the value now being read lands in the typed value: the top level
  // itself, a member named "version" of a top-level object, or an element of
  // a top-level array.
  bool wantsValue() const {
    if (depth_ == 0) return true;
    if (depth_ != 1 || !topFits_) return false;
    return shape_ == Shape::StringList || keyMatches_;
  }

  bool open(const char* kind, Shape fits) {
    if (depth_ == 0) {
      topFits_ = shape_ == fits;
      if (!topFits_) mismatch(kind);
    } else if (wantsValue()) {
      mismatch(kind);
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool scalar(const char* kind) {
    if (wantsValue()) mismatch(kind);
    return true;
  }

  bool mismatch(const char* kind) {
    if (!typeError.empty()) return true;
    const char* into = depth_ == 0
                           ? (shape_ == Shape::VersionObject ? "the version document (an object)"
                                                             : "the file list (an array of strings)")
                           : (shape_ == Shape::VersionObject ? "the version name (a string)"
                                                             : "a file path (a string)");
    typeError = format("json: cannot unmarshal %s into %s", kind, into);
    return true;
  }

  const Shape shape_;
  size_t depth_ = 0;
  bool topFits_ = false;
  bool keyMatches_ = false;
  std::string part_;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Parses the whole body; syntax errors come before errors of kind.
Error readDoc(std::string_view body, json::basic_parser<DocHandler>& parser) {
  const DocHandler& handler = parser.handler();
  // No value of a number is ever used: every number read is of the wrong
  // kind or outside what is read, so a huge exponent must not refuse it.
  std::string text = replaceLoneSurrogates(body);
  zeroExponentsInPlace(text);  // one copy of the body, not two
  json::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!handler.limitError.empty()) return newError(handler.limitError);
  if (ec == json::error::incomplete || (ec && used >= text.size())) {
    return newError("unexpected end of JSON input");
  }
  if (ec) return newError(format("invalid JSON at byte %d: %s", used, ec.message()));
  for (size_t i = used; i < text.size(); ++i) {
    if (!isJsonSpace(text[i])) return newError(format("invalid character after top-level value at byte %d", i));
  }
  if (!handler.typeError.empty()) return newError(handler.typeError);
  return Error();
}

json::parse_options readerOptions() {
  json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;  // repaired afterwards, as the reader would
  return options;
}

}  // namespace

std::string documentText(std::string_view compactJson) { return indentJson(compactJson) + "\n"; }

std::string writeVersionDoc(std::string_view version) {
  JsonWriter w;
  w.beginObject().member("version").string(version).endObject();
  return documentText(w.str());
}

std::string writeFileList(const std::vector<std::string>& paths) {
  JsonWriter w;
  w.beginArray();
  for (const std::string& p : paths) w.string(p);
  w.endArray();
  return documentText(w.str());
}

std::pair<std::string, Error> readVersionDoc(std::string_view body) {
  if (body.size() > kVersionDoc.sizeLimit) return {"", errorf("version.json 超过 %d 字节的上限", kVersionDoc.sizeLimit)};
  json::basic_parser<DocHandler> parser(readerOptions(), Shape::VersionObject);
  if (Error err = readDoc(body, parser)) return {"", err};
  return {std::move(parser.handler().version), Error()};
}

std::pair<std::vector<std::string>, Error> readFileList(std::string_view body) {
  if (body.size() > kFileListDoc.sizeLimit) {
    return {{}, errorf("filelist.json 超过 %d 字节的上限", kFileListDoc.sizeLimit)};
  }
  json::basic_parser<DocHandler> parser(readerOptions(), Shape::StringList);
  if (Error err = readDoc(body, parser)) return {{}, err};
  return {std::move(parser.handler().list), Error()};
}

}  // namespace pw
