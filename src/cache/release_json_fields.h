#ifndef PW_CACHE_RELEASE_JSON_FIELDS_H_
#define PW_CACHE_RELEASE_JSON_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cache/upstream_docs.h"

// Reading the release documents (release_manifest.h, release_signatures.h)
// as they stream past, never as a tree: the top-level object and each
// element of its one list are gathered as flat objects of scalar members
// and handed to the document's reader one at a time, so that the memory
// used is the table the reader builds and one object besides. Internal to
// those two readers.
//
// The rules are strict, so that what a signature covers is exactly what a
// client acts on: RFC 8259 syntax, valid UTF-8, no member name twice in one
// object, only white space around the value, a "format" tag that is checked
// first (a document of a later format is refused for that, not for members
// it has and this one lacks).
namespace pw::release_json {

// The deepest nesting read: a release document needs three levels, and a
// value nested deeper is refused anyway; this bounds what is skipped.
inline constexpr size_t kMaxDepth = 32;
// The most members one object may have: release objects have at most eight.
inline constexpr size_t kMaxMembers = 32;

// A member's value as gathered: a string or a whole number with its value,
// anything else by its kind alone (what it held is not kept).
struct Value {
  enum class Kind { string, integer, otherNumber, boolean, null, object, array, list };
  Kind kind = Kind::null;
  std::string text;     // Kind::string
  uint64_t number = 0;  // Kind::integer: a whole number from 0 to 2^64 - 1
};

struct Member {
  std::string name;
  Value value;
};

using Object = std::vector<Member>;

class Fields {
 public:
  // `where` begins every error text ("files[3]"), or nothing when empty.
  Fields(const Object& object, std::string where) : object_(object), where_(std::move(where)) {}

  std::pair<std::string, Error> string(std::string_view name);
  // A whole number from 0 to 2^53 - 1.
  std::pair<uint64_t, Error> number(std::string_view name);
  // The document's list: its elements were handed over as they were read.
  Error list(std::string_view name);
  // Whether the object has the member `name` (for one that is optional).
  bool has(std::string_view name) const;
  // Counts `name` as asked for: a member read before.
  void skip(std::string_view name) { asked_.emplace_back(name); }
  // An error naming a member that was not asked for, if there is one.
  Error unknownMember() const;

  // What later error texts begin with.
  void setWhere(std::string where) { where_ = std::move(where); }
  // An error in this object: "<where>：<text>".
  Error fail(std::string text) const;

 private:
  // The member, or an error when it is missing; it counts as asked for.
  std::pair<const Value*, Error> find(std::string_view name);

  const Object& object_;
  std::string where_;
  std::vector<std::string> asked_;
};

// What one document is: its name and size limit (a longer text is refused
// before it is parsed), the "format" tag this program reads, and the member
// of the top-level object that holds the list of objects, with how many
// elements it may have.
struct Shape {
  UpstreamDoc doc;
  std::string_view format;
  std::string_view listName;
  size_t maxElements;
};

// A document being read, and what becomes of it.
class Document {
 public:
  explicit Document(const Shape& s) : shape(s) {}
  virtual ~Document() = default;

  const Shape shape;
  // One element of the list, complete; `index` counts from 0.
  virtual Error element(Fields& f, size_t index) = 0;
  // The top-level object, complete, its elements already handed over; its
  // "format" is already counted as asked for.
  virtual Error top(Fields& f) = 0;
};

// Reads `bytes` as `doc`. The error gives the first problem found; reading
// stops there, except that one found before the "format" tag is held back
// until the tag is read (or the text ends), as the tag's verdict comes
// first.
Error readDocument(std::string_view bytes, Document& doc);

}  // namespace pw::release_json

#endif  // PW_CACHE_RELEASE_JSON_FIELDS_H_
