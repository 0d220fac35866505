/*
 * Turns the JSON text of a release document into checked members without building a tree.
 * readDocument() feeds the text to a Boost.JSON parser whose handler, Streamer, keeps a stack of
 * levels to decide what is gathered and what is passed over. Each finished list element goes to
 * the Document at once, wrapped in a Fields; the top-level object follows when the parse has ended
 * without a problem. Fields remembers the names asked for, so a reader that calls unknownMember()
 * last refuses whatever it did not read.
 */
#include "cache/release_json_fields.h"

#include <boost/json/basic_parser_impl.hpp>
#include <algorithm>

#include "base/format.h"
#include "base/json_events.h"
#include "cache/release_manifest.h"

namespace pw::release_json {

namespace json = boost::json;
using Kind = Value::Kind;

Error Fields::fail(std::string text) const {
  return newError(where_.empty() ? std::move(text) : where_ + "：" + text);
}

std::pair<const Value*, Error> Fields::find(std::string_view name) {
  for (const Member& m : object_) {
    if (m.name != name) continue;
    asked_.emplace_back(name);
    return {&m.value, Error()};
  }
  return {nullptr, fail(format("缺少成员 %q", name))};
}

// Does not count the member as asked for: a reader that finds an optional member here must still
// read it, or unknownMember() reports it.
bool Fields::has(std::string_view name) const {
  return std::any_of(object_.begin(), object_.end(), [&](const Member& m) { return m.name == name; });
}

std::pair<std::string, Error> Fields::string(std::string_view name) {
  auto [value, err] = find(name);
  if (err) return {"", err};
  if (value->kind != Kind::string) return {"", fail(format("成员 %q 应为字符串", name))};
  return {value->text, Error()};
}

std::pair<uint64_t, Error> Fields::number(std::string_view name) {
  auto [value, err] = find(name);
  if (err) return {0, err};
  // Negative and fractional numbers arrive as Kind::otherNumber, so -1 and 1.0 fail the kind test;
  // the second test refuses whole numbers that fit uint64_t but exceed the limit.
  if (value->kind != Kind::integer || value->number > kMaxReleaseNumber) {
    return {0, fail(format("成员 %q 应为 0 到 %d 的整数", name, kMaxReleaseNumber))};
  }
  return {value->number, Error()};
}

Error Fields::list(std::string_view name) {
  auto [value, err] = find(name);
  if (err) return err;
  // Kind::list is given only to the array under the top-level member that the shape names; an
  // array anywhere else is Kind::array or not kept, and fails here.
  if (value->kind != Kind::list) return fail(format("成员 %q 应为数组", name));
  return Error();
}

Error Fields::unknownMember() const {
  for (const Member& m : object_) {
    if (std::find(asked_.begin(), asked_.end(), m.name) == asked_.end()) return fail(format("未知成员 %q", m.name));
  }
  return Error();
}

namespace {

Value only(Kind kind) {
  Value v;
  v.kind = kind;
  return v;
}

Value integer(uint64_t n) {
  Value v = only(Kind::integer);
  v.number = n;
  return v;
}

// The parse events of one document: the top-level object's and each list
// element's members are gathered, everything nested deeper is only passed
// over (its kind noted where a member holds it).
class Streamer : public JsonEventsIgnored {
 public:
  explicit Streamer(Document& doc) : doc_(doc) {}

  Error stopped;  // why the parse was stopped, if it was
  Error held;     // the first problem found before the "format" tag
  bool tagSeen = false;
  Object top;

  // A begin event that lets the parse go on pushes exactly one level, because the end events pop
  // one unconditionally. An object held by a member is noted by its kind and its inside skipped:
  // {"app":{"x":1}} gathers app as Kind::object and x not at all.
  bool on_object_begin(json::error_code& e) {
    if (levels_.empty()) return push(Level::top);
    switch (levels_.back()) {
      case Level::list: return beginElement(e);
      case Level::skipped: return push(Level::skipped);
      default: return value(only(Kind::object), e) && push(Level::skipped);
    }
  }
  bool on_array_begin(json::error_code& e) {
    if (levels_.empty()) return stop(newError("顶层应为对象"), e);
    switch (levels_.back()) {
      // The level is pushed even when the problem is only held back, so that the end of this array
      // has its own level to pop.
      case Level::list: return notAnObject(e) && push(Level::skipped);
      case Level::skipped: return push(Level::skipped);
      case Level::top:
        if (key_ == doc_.shape.listName) return value(only(Kind::list), e) && push(Level::list);
        [[fallthrough]];
      default: return value(only(Kind::array), e) && push(Level::skipped);
    }
  }
  bool on_object_end(std::size_t, json::error_code& e) {
    const Level done = levels_.back();
    levels_.pop_back();
    return done == Level::element ? endElement(e) : true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    levels_.pop_back();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return gather(s); }
  // The parser may deliver a name in pieces: on_key_part() collects the earlier ones, this call
  // brings the last. part_ is cleared because a moved-from string has no promised content.
  bool on_key(json::string_view s, std::size_t, json::error_code& e) {
    if (!gathering()) return true;
    gather(s);
    key_ = std::move(part_);
    part_.clear();
    return checkKey(e);
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return gather(s); }
  bool on_string(json::string_view s, std::size_t, json::error_code& e) {
    // A string that is not gathered must still reach scalar(): at list level it is an element that
    // is no object, and with no level open it is the whole document.
    if (!gathering()) return scalar(only(Kind::string), e);
    gather(s);
    Value v = only(Kind::string);
    v.text = std::move(part_);
    part_.clear();
    return scalar(std::move(v), e);
  }
  bool on_int64(int64_t n, json::string_view, json::error_code& e) {
    return scalar(n < 0 ? only(Kind::otherNumber) : integer(static_cast<uint64_t>(n)), e);
  }
  bool on_uint64(uint64_t n, json::string_view, json::error_code& e) { return scalar(integer(n), e); }
  bool on_double(double, json::string_view, json::error_code& e) { return scalar(only(Kind::otherNumber), e); }
  bool on_bool(bool, json::error_code& e) { return scalar(only(Kind::boolean), e); }
  bool on_null(json::error_code& e) { return scalar(only(Kind::null), e); }

 private:
  enum class Level { top, list, element, skipped };

  bool push(Level level) {
    levels_.push_back(level);
    return true;
  }

  // Whether the text now read is a member's name or value that is kept.
  bool gathering() const {
    return !levels_.empty() && (levels_.back() == Level::top || levels_.back() == Level::element);
  }
  bool gather(json::string_view s) {
    if (gathering()) part_.append(s.data(), s.size());
    return true;
  }

  Object& object() { return levels_.back() == Level::top ? top : element_; }
  std::string where() const {
    // index_ counts the elements begun, so the current one is index_ - 1: in the fourth element
    // index_ is 4 and the text ends in "[3]".
    return levels_.back() == Level::top ? std::string() : format("%s[%d]", doc_.shape.listName, index_ - 1);
  }

  bool checkKey(json::error_code& e) {
    const Object& members = object();
    // Tested before the value is kept, so no object grows past kMaxMembers. One name more ends the
    // parse at once, even before the tag was seen.
    if (members.size() >= kMaxMembers) return stop(errorf("JSON 对象的成员超过 %d 个", kMaxMembers), e);
    const bool twice = std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.name == key_; });
    if (twice) return problem(Fields(members, where()).fail(format("成员 %q 出现了不止一次", key_)), e);
    return true;
  }

  // A value that is not nested in another: the whole document's (refused:
  // the top level is an object), a list element that is no object, or a
  // member's.
  bool scalar(Value v, json::error_code& e) {
    if (levels_.empty()) return stop(newError("顶层应为对象"), e);
    if (levels_.back() == Level::skipped) return true;
    if (levels_.back() == Level::list) return notAnObject(e);
    return value(std::move(v), e);
  }

  bool value(Value v, json::error_code& e) {
    const bool atTop = levels_.back() == Level::top;
    if (atTop && key_ == "format") return checkTag(v, e);
    if (held) return true;  // refused already: nothing more is kept
    object().push_back(Member{key_, std::move(v)});
    return true;
  }

  bool checkTag(const Value& v, json::error_code& e) {
    top.push_back(Member{key_, v});
    if (v.kind != Kind::string) return stop(newError("成员 \"format\" 应为字符串"), e);
    if (v.text != doc_.shape.format) return stop(errorf("未知格式 %q（本程序读 %q）", v.text, doc_.shape.format), e);
    tagSeen = true;
    // With the right tag the held problem becomes the verdict; a wrong tag has already refused the
    // document above, whatever was held.
    return held ? stop(held, e) : true;
  }

  bool beginElement(json::error_code& e) {
    if (index_ >= doc_.shape.maxElements) {
      return stop(errorf("成员 %q 超过 %d 项", doc_.shape.listName, doc_.shape.maxElements), e);
    }
    ++index_;
    element_.clear();
    return push(Level::element);
  }

  bool notAnObject(json::error_code& e) {
    ++index_;
    return problem(errorf("%s[%d]：应为对象", doc_.shape.listName, index_ - 1), e);
  }

  bool endElement(json::error_code& e) {
    // value() stops filling element_ once a problem is held, so handing it over would show the
    // document an incomplete element.
    if (held) return true;
    Fields f(element_, format("%s[%d]", doc_.shape.listName, index_ - 1));
    Error err = doc_.element(f, index_ - 1);
    return err ? problem(err, e) : true;
  }

  // A problem of the document: it ends the reading once the tag is known to
  // be this program's; before that, the tag may yet refuse the document.
  bool problem(Error err, json::error_code& e) {
    if (tagSeen) return stop(std::move(err), e);
    if (!held) held = std::move(err);
    return true;
  }

  bool stop(Error err, json::error_code& e) {
    stopped = std::move(err);
    // Boost.JSON requires a handler that returns false to set the error code; readDocument() looks
    // at `stopped` before it looks at the code.
    e = json::error::syntax;  // what stopped it is in `stopped`
    return false;
  }

  Document& doc_;
  std::vector<Level> levels_;  // as deep as the parser's limit allows
  // Reused for each element and cleared when the next begins, so a Document must not keep the
  // Fields it was handed.
  Object element_;
  size_t index_ = 0;  // the list elements begun
  std::string key_;   // the name of the member whose value comes next
  std::string part_;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Error readDocument(std::string_view bytes, Document& doc) {
  const UpstreamDoc& limits = doc.shape.doc;
  // No size is given: a body fetched is cut off one byte past the limit.
  if (bytes.size() > limits.sizeLimit) return errorf("%s 超过 %d 字节的上限", limits.name, limits.sizeLimit);
  json::parse_options options;
  options.max_depth = kMaxDepth;
  json::basic_parser<Streamer> parser(options, doc);
  Streamer& h = parser.handler();
  json::error_code ec;
  // The false says that no more text follows, so a text that breaks off is an error and not a
  // pause. The parser stops after the first complete value, which is why the remaining bytes are
  // searched below.
  const size_t used = parser.write_some(false, bytes.data(), bytes.size(), ec);
  if (h.stopped) return h.stopped;
  if (ec == json::error::too_deep) return errorf("JSON 嵌套超过 %d 层", kMaxDepth);
  if (ec == json::error::incomplete || (ec && used >= bytes.size())) return newError("JSON 不完整");
  if (ec) return errorf("JSON 无效（第 %d 字节）：%s", used, ec.message());
  for (size_t i = used; i < bytes.size(); ++i) {
    if (!isJsonSpace(bytes[i])) return errorf("JSON 值之后有多余内容（第 %d 字节）", i);
  }
  Fields f(h.top, "");
  // A tag that was read and refused has set `stopped`, so here the tag is absent and string()
  // gives the missing-member error. This comes before any held problem.
  if (!h.tagSeen) return f.string("format").second;
  if (h.held) return h.held;
  f.skip("format");
  return doc.top(f);
}

}  // namespace pw::release_json
