#include <boost/json.hpp>

#include "base/format.h"
#include "base/json_strict.h"
#include "platform/policy.h"

namespace pw {
namespace {

PolicyValue other(std::string what) {
  PolicyValue value;
  value.text = std::move(what);
  return value;
}

PolicyValue policyValueOf(const boost::json::value& json) {
  PolicyValue value;
  if (const boost::json::string* text = json.if_string()) {
    value.kind = PolicyValue::Kind::kText;
    value.text.assign(text->data(), text->size());
  } else if (const int64_t* number = json.if_int64()) {
    value.kind = PolicyValue::Kind::kNumber;
    value.number = *number;
  } else if (const boost::json::array* array = json.if_array()) {
    for (const boost::json::value& item : *array) {
      const boost::json::string* itemText = item.if_string();
      if (!itemText) return other("含有非文本项的 JSON 数组");
      value.texts.emplace_back(itemText->data(), itemText->size());
    }
    value.kind = PolicyValue::Kind::kTextList;
  } else if (json.is_uint64() || json.is_double()) {
    return other("超出范围或带小数的 JSON 数");
  } else if (json.is_bool()) {
    return other("JSON 布尔值");
  } else if (json.is_null()) {
    return other("JSON null");
  } else {
    return other("JSON 对象");
  }
  return value;
}

}  // namespace

PolicyScope readPolicyJson(std::string where, std::string_view bytes) {
  PolicyScope scope;
  scope.where = std::move(where);
  auto [json, err] = readStrictJson(bytes);
  if (err) {
    scope.err = err;
    return scope;
  }
  const boost::json::object* object = json.if_object();
  if (!object) {
    scope.err = newError("不是一个 JSON 对象");
    return scope;
  }
  for (const auto& member : *object) {
    scope.values.emplace_back(std::string(member.key()), policyValueOf(member.value()));
  }
  return scope;
}

}  // namespace pw
