// libFuzzer target for the JSON reader on raw value texts and the
// layout-keeping rewrite of the authorisation cache. The input is one file.
// Besides memory and undefined-behaviour errors it aborts when:
// - an object's members are split out of a text that is not valid JSON;
// - re-indenting valid JSON gives text that is not valid, that re-indents
//   differently, or an object whose member names changed;
// - a string member's decoded value is not valid UTF-8;
// - a rewrite gives text that is not valid JSON or not in its own final
//   layout, changes or loses a member of the root other than "et" or an
//   entry of a name that stays, keeps an entry of a removed name, or leaves
//   a name list that repeats a piece, names no member or misses one (empty
//   names and names holding ";", which no list can hold, aside);
// - a second rewrite of the rewritten file changes anything.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "addin/authaddin.h"
#include "base/json_layout.h"
#include "fuzz_check.h"

namespace {

using pw::fuzz::check;
using pw::fuzz::validUtf8;
using Table = std::map<std::string, std::string>;

const std::set<std::string> kNames = {"", "kavinorwps", "Py-Excel", "old\xE5\x90\x8D"};

// An object's members, a later one of the same name replacing the earlier.
std::optional<Table> tableOf(std::string_view text) {
  auto members = pw::splitJsonObject(text);
  if (!members) return std::nullopt;
  Table table;
  for (auto& m : *members) table[m.name] = m.raw;
  return table;
}

std::optional<std::string> entryName(const std::string& raw) {
  auto members = pw::splitJsonObject(raw);
  if (!members) return std::nullopt;
  std::string name;
  for (const auto& m : *members) {
    if (m.name == "name") name = pw::jsonStringValue(m.raw).value_or("");
  }
  return name;
}

void checkReader(std::string_view text) {
  bool valid = pw::isValidJson(text);
  auto members = pw::splitJsonObject(text);
  if (members) check(valid, "members split out of invalid JSON");
  if (!valid) return;

  std::string indented = pw::indentJson(text);
  check(pw::isValidJson(indented), "re-indented JSON is not valid");
  check(pw::indentJson(indented) == indented, "re-indenting is not idempotent");
  if (members) {
    auto again = pw::splitJsonObject(indented);
    check(again && again->size() == members->size(), "re-indented object lost members");
    for (size_t i = 0; i < members->size(); ++i) {
      check((*again)[i].name == (*members)[i].name, "re-indented object renamed a member");
      std::optional<std::string> value = pw::jsonStringValue((*members)[i].raw);
      if (value) check(validUtf8(*value), "a decoded string is not valid UTF-8");
    }
  }
}

void checkRewrite(std::string_view text) {
  std::optional<std::string> out = pw::cleanedAuthaddin(text, kNames);
  if (!out) return;
  check(pw::isValidJson(*out), "rewritten file is not valid JSON");
  check(pw::indentJson(*out) == *out, "rewritten file is not in its final layout");
  check(!pw::cleanedAuthaddin(*out, kNames), "a second rewrite changes the file");

  std::optional<Table> before = tableOf(text);
  std::optional<Table> after = tableOf(*out);
  check(before && after, "rewritten file is no object, or the original was none");
  check(before->size() == after->size(), "the root gained or lost members");
  for (const auto& [name, raw] : *before) {
    check(after->count(name) == 1, "a root member was lost");
    if (name != "et") check(pw::indentJson(raw) == pw::indentJson(after->at(name)), "a root member changed");
  }

  std::optional<Table> etBefore = tableOf(before->at("et"));
  std::optional<Table> et = tableOf(after->at("et"));
  check(etBefore && et && et->count("namelist") == 1, "the rewritten \"et\" has no name list");
  for (const auto& [name, raw] : *etBefore) {
    std::optional<std::string> owner = name == "namelist" ? std::nullopt : entryName(raw);
    bool removed = owner && kNames.count(*owner);
    check(et->count(name) == (removed ? 0u : 1u), "an entry was kept though removed, or lost though kept");
    if (!removed && name != "namelist") check(pw::indentJson(raw) == pw::indentJson(et->at(name)), "an entry changed");
  }
  check(et->size() <= etBefore->size() + 1, "entries appeared");

  std::optional<std::string> list = pw::jsonStringValue(et->at("namelist"));
  check(list.has_value(), "the name list is not a string");
  // An empty member name, or one holding ";", cannot stand in the list as
  // one piece.
  for (const auto& [name, raw] : *et) {
    if (name.empty() || name.find(';') != std::string::npos) return;
  }
  std::set<std::string> listed;
  for (const std::string& piece : pw::fuzz::splitAt(*list, ';')) {
    if (list->empty()) break;
    check(!piece.empty() && et->count(piece) == 1, "the name list names no member");
    check(listed.insert(piece).second, "the name list repeats a name");
  }
  for (const auto& [name, raw] : *et) {
    if (name != "namelist") check(listed.count(name) == 1, "the name list misses a member");
  }

}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = pw::fuzz::textOf(data, size);
  checkReader(text);
  checkRewrite(text);
  return 0;
}
