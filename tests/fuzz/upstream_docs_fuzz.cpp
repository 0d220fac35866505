// libFuzzer target for the readers of "version.json" and "filelist.json".
// The input is one document. Besides memory and undefined-behaviour errors it
// aborts when:
// - a document is read that the JSON reader of raw texts calls invalid;
// - the version read from a valid object differs from what the raw reader
//   finds: the last member named "version" (letter case ignored) that is a
//   string, null members passing over; or one reader refuses a member of
//   another kind and the other does not;
// - a version or file list read, written again by the JSON writer, reads
//   back differently, or a name read is not valid UTF-8.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_layout.h"
#include "base/json_writer.h"
#include "cache/upstream_docs.h"
#include "fuzz_check.h"

namespace {

using pw::fuzz::check;
using pw::fuzz::validUtf8;

// "version" under simple case folding: ASCII letters in either case, the
// long s (U+017F) for "s".
bool isVersionName(std::string_view key) {
  std::string folded;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 2) == "\xC5\xBF") {
      folded += 's';
      ++i;
    } else {
      char c = key[i];
      folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return folded == "version";
}

void checkVersion(std::string_view body) {
  auto [version, err] = pw::readVersionDoc(body);
  if (!err) {
    check(pw::isValidJson(body), "a version document was read from invalid JSON");
    check(validUtf8(version), "the version read is not valid UTF-8");
    auto [again, againErr] = pw::readVersionDoc("{\"version\":" + pw::jsonQuote(version) + "}");
    check(!againErr && again == version, "a version written again reads back differently");
  }
  auto members = pw::splitJsonObject(body);
  if (!members) return;
  std::string want;
  bool wrongKind = false;
  for (const auto& m : *members) {
    if (!isVersionName(m.name) || m.raw == "null") continue;
    if (auto text = pw::jsonStringValue(m.raw)) {
      want = *text;
    } else {
      wrongKind = true;
    }
  }
  check(!err == !wrongKind, "the readers disagree on whether the version document is readable");
  if (!err) check(version == want, "the readers read different versions");
}

void checkFileList(std::string_view body) {
  auto [list, err] = pw::readFileList(body);
  if (err) return;
  check(pw::isValidJson(body), "a file list was read from invalid JSON");
  pw::JsonWriter w;
  w.beginArray();
  for (const std::string& path : list) {
    check(validUtf8(path), "a file path read is not valid UTF-8");
    w.string(path);
  }
  w.endArray();
  check(pw::isValidJson(w.str()), "the writer's file list is not valid JSON");
  auto [again, againErr] = pw::readFileList(w.str());
  check(!againErr && again == list, "a file list written again reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = pw::fuzz::textOf(data, size);
  checkVersion(body);
  checkFileList(body);
  return 0;
}
