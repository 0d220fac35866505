#ifndef PW_CACHE_RELEASE_JSON_FIELDS_H_
#define PW_CACHE_RELEASE_JSON_FIELDS_H_

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

// Reading the members of one JSON object of the release documents
// (release_manifest.h, release_signatures.h): each member named once, of
// its kind, and none that is not asked for. Internal to those two readers.
namespace pw::release_json {

class Fields {
 public:
  // `where` begins every error text ("files[3]"), or nothing when empty.
  Fields(const boost::json::object& object, std::string where) : object_(object), where_(std::move(where)) {}

  std::pair<std::string, Error> string(std::string_view name);
  // A whole number from 0 to 2^53 - 1.
  std::pair<uint64_t, Error> number(std::string_view name);
  std::pair<const boost::json::array*, Error> array(std::string_view name);
  // Counts `name` as asked for: a member read before.
  void skip(std::string_view name) { asked_.emplace(name); }
  // An error naming a member that was not asked for, if there is one.
  Error unknownMember() const;

  // What later error texts begin with.
  void setWhere(std::string where) { where_ = std::move(where); }
  // An error in this object: "<where>：<text>".
  Error fail(std::string text) const;

 private:
  // The member, or an error when it is missing; it counts as asked for.
  std::pair<const boost::json::value*, Error> find(std::string_view name);

  const boost::json::object& object_;
  std::string where_;
  std::set<std::string, std::less<>> asked_;
};

// Reads `bytes` as a strict JSON object (base/json_strict.h) whose member
// "format" is `format`. The tag is checked first: a document of a later
// format is refused for that, not for members it has and this one lacks.
std::pair<boost::json::value, Error> readTagged(std::string_view bytes, std::string_view format);

}  // namespace pw::release_json

#endif  // PW_CACHE_RELEASE_JSON_FIELDS_H_
