// libFuzzer target for the add-in list merge. The input is the list file;
// it is merged in install and in remove mode, for a name with old names and
// for the empty name. Besides memory and undefined-behaviour errors it
// aborts when the merged list:
// - does not read back as an add-in list;
// - lost, reordered or changed (name, attributes, inner bytes) a child that
//   is not an entry of a dropped name, or kept such an entry;
// - does not end with exactly the new entry in install mode;
// - changes when merged again in the same way.
// A file that is no add-in list is merged as an empty one.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "addin/publish_xml.h"
#include "fuzz_check.h"

namespace {

using pw::fuzz::check;
using pw::xml::Element;

bool sameElement(const Element& a, const Element& b) {
  if (a.name.local != b.name.local || a.innerXml != b.innerXml || a.attrs.size() != b.attrs.size()) return false;
  for (size_t i = 0; i < a.attrs.size(); ++i) {
    if (a.attrs[i].name.local != b.attrs[i].name.local || a.attrs[i].value != b.attrs[i].value) return false;
  }
  return true;
}

bool dropped(const Element& e, const std::set<std::string>& drop) {
  return e.name.local == "jspluginonline" && drop.count(pw::attr(e, "name")) > 0;
}

void checkMerge(const std::vector<Element>& children, const std::set<std::string>& drop,
                const std::optional<Element>& entry) {
  std::string out = pw::serializePublish(pw::mergeEntries(children, drop, entry));
  auto [merged, err] = pw::parsePublish(out);
  check(!err, "the merged list does not read back");

  std::vector<const Element*> kept;
  for (const Element& e : children) {
    if (!dropped(e, drop)) kept.push_back(&e);
  }
  check(merged.size() == kept.size() + (entry ? 1 : 0), "the merged list has other children than it should");
  for (size_t i = 0; i < kept.size(); ++i) {
    check(sameElement(merged[i], *kept[i]), "a kept child changed or moved");
  }
  if (entry) check(sameElement(merged.back(), *entry), "the new entry is not the last child as made");

  std::string again = pw::serializePublish(pw::mergeEntries(merged, drop, entry));
  check(again == out, "merging the merged list again changes it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [children, err] = pw::parsePublish(pw::fuzz::textOf(data, size));
  if (err) children.clear();  // replaced by a fresh list, after a backup

  const std::string urls[] = {"http://localhost:58770/", "http://h/?a=1&b=\"2\"\n<x>\t'\xE4\xB8\xAD'\r"};
  const std::set<std::string> drops[] = {pw::dropSet("kavinorwps", {"", "Py-Excel", "old\xE5\x90\x8D"}),
                                         pw::dropSet("", {})};
  for (int i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "kavinorwps" : "";
    checkMerge(children, drops[i], pw::publishEntry(name, urls[i], "0.0.0", "true"));
    checkMerge(children, drops[i], std::nullopt);
  }
  return 0;
}
