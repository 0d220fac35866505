#ifndef PW_BASE_JSON_WRITER_H_
#define PW_BASE_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pw {

// Builds one compact JSON document in the style every JSON answer of the
// service has: no spaces, members in the order the caller writes them,
// integers in plain decimal and strings escaped by jsonQuote().
//
//   JsonWriter w;
//   w.beginObject();
//   w.member("app").string(kAppName);
//   w.member("sync").boolean(true);
//   w.endObject();
//   std::string body = w.str() + "\n";
//
// Commas are placed by the writer. Inside an object every value follows a
// member() call; the caller keeps begin and end calls balanced.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The name of the next member of the open object.
  JsonWriter& member(std::string_view name);

  JsonWriter& string(std::string_view s);
  JsonWriter& integer(int64_t n);
  JsonWriter& boolean(bool b);
  JsonWriter& null();

  // The document written so far.
  const std::string& str() const { return out_; }

 private:
  // Writes the comma before a value or member name when one is due.
  void separate();

  std::string out_;
  // One entry per open object or array: whether it holds an element yet.
  std::vector<bool> hasElement_;
  bool afterName_ = false;
};

// `s` as a JSON string in double quotes: `"` and `\` escaped, \n \r \t,
// other control characters as \u00XX, "<" ">" "&" as \u003c \u003e \u0026,
// U+2028 and U+2029 as \u2028 and \u2029, each byte of invalid UTF-8 as
// \ufffd, everything else as UTF-8.
std::string jsonQuote(std::string_view s);

}  // namespace pw

#endif  // PW_BASE_JSON_WRITER_H_
