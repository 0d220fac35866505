#include "addin/authaddin.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "addin/backup.h"
#include "base/file_modes.h"
#include "base/json_layout.h"
#include "base/json_writer.h"
#include "platform/fs.h"

namespace pw {

namespace {

constexpr std::string_view kNameList = "namelist";

// An object's members by name, later repetitions replacing earlier ones;
// std::map iterates in ascending byte order, the order the file is written in.
using Table = std::map<std::string, std::string, std::less<>>;

std::optional<Table> readTable(std::string_view text) {
  auto members = splitJsonObject(text);
  if (!members) return std::nullopt;
  Table table;
  for (auto& m : *members) table[std::move(m.name)] = std::move(m.raw);
  return table;
}

std::string writeTable(const Table& table) {
  return joinJsonObject(std::vector<std::pair<std::string, std::string>>(table.begin(), table.end()));
}

// The add-in name of an entry: its "name" member when that is a string, else
// empty. No name at all when the entry is not an object.
std::optional<std::string> entryName(std::string_view raw) {
  auto members = splitJsonObject(raw);
  if (!members) return std::nullopt;
  std::string name;
  for (const auto& m : *members) {
    if (m.name == "name") name = jsonStringValue(m.raw).value_or("");
  }
  return name;
}

// The old list's pieces that still name a member, once each and in their
// order, then the members it missed in ascending byte order, joined by ";".
std::string rebuildNameList(std::string_view old, const Table& et) {
  std::vector<std::string_view> list;
  std::set<std::string_view> listed;
  for (size_t start = 0; start <= old.size();) {
    size_t end = std::min(old.find(';', start), old.size());
    std::string_view piece = old.substr(start, end - start);
    if (!piece.empty() && et.count(piece) && listed.insert(piece).second) list.push_back(piece);
    start = end + 1;
  }
  for (const auto& entry : et) {
    if (entry.first != kNameList && listed.insert(entry.first).second) list.push_back(entry.first);
  }
  std::string joined;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) joined += ';';
    joined += list[i];
  }
  return joined;
}

}  // namespace

std::optional<std::string> cleanedAuthaddin(std::string_view bytes, const std::set<std::string>& names) {
  // Anything that is not the expected shape is left as it is.
  auto root = readTable(bytes);
  if (!root) return std::nullopt;
  auto etRaw = root->find("et");
  if (etRaw == root->end()) return std::nullopt;
  auto et = readTable(etRaw->second);
  if (!et) return std::nullopt;

  bool changed = false;
  for (auto it = et->begin(); it != et->end();) {
    std::optional<std::string> name;
    if (it->first != kNameList) name = entryName(it->second);
    if (name && names.count(*name)) {
      it = et->erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (!changed) return std::nullopt;

  std::string oldList;
  if (auto nl = et->find(kNameList); nl != et->end()) oldList = jsonStringValue(nl->second).value_or("");
  (*et)[std::string(kNameList)] = jsonQuote(rebuildNameList(oldList, *et));
  etRaw->second = writeTable(*et);
  return indentJson(writeTable(*root));
}

Error cleanAuthaddin(const std::string& path, const std::set<std::string>& names) {
  auto [bytes, err] = fs::readFile(path);
  if (err) return isNotExist(err) ? Error() : err;
  std::optional<std::string> out = cleanedAuthaddin(bytes, names);
  if (!out) return Error();
  // The backup is a courtesy: failing to write it does not stop the change.
  (void)fs::writeFileAtomic(backupPath(path), bytes, kFileMode);
  return fs::writeFileAtomic(path, *out, kFileMode);
}

}  // namespace pw
