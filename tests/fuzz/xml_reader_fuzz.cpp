// libFuzzer target for the XML reader and the add-in list writer. Besides
// memory and undefined-behaviour errors it aborts when:
// - an accepted document's child, rewritten by the add-in list writer, does
//   not read back with the same local names, attribute values and inner
//   bytes;
// - the inner bytes of an accepted child are not well-formed content;
// - on ASCII input without a document type declaration, the verdict differs
//   from expat's (read up to the root's end, with the reader's stricter
//   declaration rules).
#include <expat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "addin/publish_xml.h"
#include "base/xml_reader.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// expat's verdict on `doc` read up to the end of its root, with the
// reader's rules for the XML declaration applied on top.
bool expatAccepts(std::string_view doc) {
  struct State {
    XML_Parser parser = nullptr;
    int depth = 0;
    bool rootEnded = false;
    bool declRefused = false;
  };
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
  State state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetXmlDeclHandler(parser.get(), [](void* data, const XML_Char* version, const XML_Char* encoding, int) {
    auto& s = *static_cast<State*>(data);
    if ((version && std::string_view(version) != "1.0") || (encoding && !equalsIgnoreCase(encoding, "UTF-8"))) {
      s.declRefused = true;
    }
  });
  XML_SetElementHandler(
      parser.get(), [](void* data, const XML_Char*, const XML_Char**) { ++static_cast<State*>(data)->depth; },
      [](void* data, const XML_Char*) {
        auto& s = *static_cast<State*>(data);
        if (--s.depth == 0) {
          s.rootEnded = true;
          XML_StopParser(s.parser, XML_FALSE);
        }
      });
  bool ok = XML_Parse(parser.get(), doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  ok = ok || (state.rootEnded && XML_GetErrorCode(parser.get()) == XML_ERROR_ABORTED);
  return ok && !state.declRefused;
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto [parsed, err] = pw::xml::read(doc);

  if (isAscii(doc) && doc.find("<!DOCTYPE") == std::string_view::npos) {
    check(!err == expatAccepts(doc), "verdict differs from expat's");
  }
  if (err) return 0;

  for (const pw::xml::Element& child : parsed.children) {
    check(!pw::xml::read("<r>" + child.innerXml + "</r>").second, "inner bytes are not content");
  }
  auto [again, againErr] = pw::parsePublish(pw::serializePublish(parsed.children));
  check(!againErr, "rewritten list does not read back");
  check(again.size() == parsed.children.size(), "rewritten list lost children");
  for (size_t i = 0; i < again.size(); ++i) {
    const pw::xml::Element& a = parsed.children[i];
    const pw::xml::Element& b = again[i];
    check(a.name.local == b.name.local, "element name changed");
    check(a.innerXml == b.innerXml, "inner bytes changed");
    check(a.attrs.size() == b.attrs.size(), "attributes lost");
    for (size_t j = 0; j < a.attrs.size(); ++j) {
      check(a.attrs[j].name.local == b.attrs[j].name.local, "attribute name changed");
      check(a.attrs[j].value == b.attrs[j].value, "attribute value changed");
    }
  }
  return 0;
}
