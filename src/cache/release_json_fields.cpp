/*
 * Reads members out of one parsed JSON object and turns a missing, mistyped or unexpected member
 * into an error text that names it. The typed readers go through find(), which records each name
 * it has found; unknownMember() holds the object against that record, so it tells the truth only
 * after every expected member has been read or skipped. readTagged() parses a whole document and
 * settles its tag before a caller reads anything else.
 */
#include "cache/release_json_fields.h"

#include "base/format.h"
#include "base/json_strict.h"
#include "cache/release_manifest.h"

namespace pw::release_json {

namespace json = boost::json;

Error Fields::fail(std::string text) const {
  return newError(where_.empty() ? std::move(text) : where_ + "：" + text);
}

std::pair<const json::value*, Error> Fields::find(std::string_view name) {
  const json::value* value = object_.if_contains(json::string_view(name.data(), name.size()));
  if (!value) return {nullptr, fail(format("缺少成员 %q", name))};
  asked_.emplace(name);
  return {value, Error()};
}

std::pair<std::string, Error> Fields::string(std::string_view name) {
  auto [value, err] = find(name);
  if (err) return {"", err};
  if (!value->is_string()) return {"", fail(format("成员 %q 应为字符串", name))};
  const json::string& s = value->get_string();
  return {std::string(s.data(), s.size()), Error()};
}

std::pair<uint64_t, Error> Fields::number(std::string_view name) {
  auto [value, err] = find(name);
  if (err) return {0, err};
  // A parsed integer may be held as signed or unsigned, so both kinds are tried; one held as a
  // floating-point number, such as 1.0, is refused.
  bool fits = (value->is_int64() && value->get_int64() >= 0 &&
               static_cast<uint64_t>(value->get_int64()) <= kMaxReleaseNumber) ||
              (value->is_uint64() && value->get_uint64() <= kMaxReleaseNumber);
  if (!fits) return {0, fail(format("成员 %q 应为 0 到 %d 的整数", name, kMaxReleaseNumber))};
  return {value->is_int64() ? static_cast<uint64_t>(value->get_int64()) : value->get_uint64(), Error()};
}

std::pair<const json::array*, Error> Fields::array(std::string_view name) {
  auto [value, err] = find(name);
  if (err) return {nullptr, err};
  if (!value->is_array()) return {nullptr, fail(format("成员 %q 应为数组", name))};
  // The pointer leads into the object itself, so the parsed document must outlive its use.
  return {&value->get_array(), Error()};
}

Error Fields::unknownMember() const {
  for (const auto& member : object_) {
    std::string name(member.key().data(), member.key().size());
    if (!asked_.count(name)) return fail(format("未知成员 %q", name));
  }
  return Error();
}

std::pair<json::value, Error> readTagged(std::string_view bytes, std::string_view format) {
  auto [doc, err] = readStrictJson(bytes);
  if (err) return {nullptr, err};
  if (!doc.is_object()) return {nullptr, newError("顶层应为对象")};
  Fields f(doc.get_object(), "");
  auto [tag, tagErr] = f.string("format");
  if (tagErr) return {nullptr, tagErr};
  if (tag != format) return {nullptr, errorf("未知格式 %q（本程序读 %q）", tag, format)};
  // The names recorded by `f` end here: a caller that makes its own Fields has to skip "format"
  // before asking for unknown members.
  return {std::move(doc), Error()};
}

}  // namespace pw::release_json
