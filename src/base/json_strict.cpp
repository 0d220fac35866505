#include "base/json_strict.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json_events.h"

namespace pw {
namespace {

namespace json = boost::json;

constexpr size_t kStrictMaxDepth = 32;

// Finds a member name given twice in one object; the value parser keeps the
// last of them without a word, so a reader would see only one.
class DuplicateFinder : public JsonEventsIgnored {
 public:
  std::string duplicate;  // the first name seen twice

  bool on_object_begin(json::error_code&) {
    names_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    names_.pop_back();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    key_.append(s.data(), s.size());
    bool fresh = names_.back().insert(key_).second;
    if (!fresh) {
      duplicate = key_;
      ec = json::error::syntax;  // stops the parse; the name says why
    }
    key_.clear();
    return fresh;
  }

 private:
  // One set per open object, the innermost last.
  std::vector<std::set<std::string>> names_;
  std::string key_;
};

}  // namespace

std::pair<json::value, Error> readStrictJson(std::string_view text) {
  json::parse_options options;
  options.max_depth = kStrictMaxDepth;

  json::basic_parser<DuplicateFinder> finder(options);
  json::error_code ec;
  size_t used = finder.write_some(false, text.data(), text.size(), ec);
  if (!finder.handler().duplicate.empty()) {
    return {nullptr, errorf("JSON 对象中成员 %q 出现了不止一次", finder.handler().duplicate)};
  }
  if (ec == json::error::incomplete || (ec && used >= text.size())) return {nullptr, newError("JSON 不完整")};
  if (ec) return {nullptr, errorf("JSON 无效（第 %d 字节）：%s", used, ec.message())};
  for (size_t i = used; i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return {nullptr, errorf("JSON 值之后有多余内容（第 %d 字节）", i)};
  }

  json::parser parser(json::storage_ptr(), options);
  parser.write(text.data(), text.size(), ec);
  if (ec) return {nullptr, errorf("JSON 无效：%s", ec.message())};
  return {parser.release(), Error()};
}

}  // namespace pw
