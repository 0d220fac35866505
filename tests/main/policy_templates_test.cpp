// The Group Policy templates shipped for administrators: well-formed, each
// policy a value serve reads and each value serve reads a policy, and every
// text and presentation there in both languages.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/xml_reader.h"
#include "main/settings.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

const std::string kTemplates = std::string(PW_SOURCE_DIR) + "/packaging/windows/policy/";

xml::Document readXml(const std::string& path) {
  auto [doc, err] = xml::read(test::readAll(path));
  EXPECT_FALSE(err) << path << ": " << err.text();
  return doc;
}

std::vector<xml::Element> childrenOf(const xml::Element& element) {
  auto [doc, err] = xml::read("<w>" + element.innerXml + "</w>");
  EXPECT_FALSE(err) << element.name.local << ": " << err.text();
  return doc.children;
}

std::string attr(const xml::Element& element, std::string_view name) {
  for (const xml::Attr& a : element.attrs) {
    if (a.name.qualified() == name) return a.value;
  }
  return "";
}

const xml::Element* child(const std::vector<xml::Element>& elements, std::string_view name) {
  for (const xml::Element& e : elements) {
    if (e.name.local == name) return &e;
  }
  return nullptr;
}

// "$(string.X)" -> "X"; anything else -> "".
std::string reference(const std::string& value, std::string_view table) {
  const std::string open = "$(" + std::string(table) + ".";
  if (!value.starts_with(open) || !value.ends_with(")")) return "";
  return value.substr(open.size(), value.size() - open.size() - 1);
}

struct Policy {
  std::set<std::string> strings;  // the texts it names
  std::string presentation;
  std::set<std::string> elementIds;
};

std::map<std::string, Policy> policiesOf(const xml::Document& admx) {
  std::map<std::string, Policy> policies;
  const xml::Element* list = child(admx.children, "policies");
  if (!list) return policies;
  for (const xml::Element& p : childrenOf(*list)) {
    EXPECT_EQ(attr(p, "key"), "Software\\Policies\\Quillfen\\PageWick") << attr(p, "name");
    EXPECT_EQ(attr(p, "class"), "Both") << attr(p, "name");
    Policy& policy = policies[attr(p, "name")];
    policy.strings = {reference(attr(p, "displayName"), "string"), reference(attr(p, "explainText"), "string")};
    policy.presentation = reference(attr(p, "presentation"), "presentation");
    const std::vector<xml::Element> parts = childrenOf(p);
    const xml::Element* elements = child(parts, "elements");
    if (!elements) continue;
    for (const xml::Element& e : childrenOf(*elements)) {
      // One value per policy, of the policy's own name.
      EXPECT_EQ(attr(e, "valueName"), attr(p, "name"));
      policy.elementIds.insert(attr(e, "id"));
    }
  }
  return policies;
}

TEST(PolicyTemplatesTest, EveryPolicyIsAValueServeReadsAndBack) {
  const std::map<std::string, Policy> policies = policiesOf(readXml(kTemplates + "quillfen-pagewick.admx"));
  std::vector<std::string> names;
  for (const auto& [name, policy] : policies) names.push_back(name);
  std::vector<std::string> read = policyNames();
  std::sort(read.begin(), read.end());
  EXPECT_EQ(names, read);
}

TEST(PolicyTemplatesTest, EachLanguageHasEveryTextAndPresentation) {
  const xml::Document admx = readXml(kTemplates + "quillfen-pagewick.admx");
  const std::map<std::string, Policy> policies = policiesOf(admx);
  ASSERT_FALSE(policies.empty());
  for (const char* language : {"zh-CN", "en-US"}) {
    SCOPED_TRACE(language);
    const xml::Document adml = readXml(kTemplates + language + "/quillfen-pagewick.adml");
    const xml::Element* resources = child(adml.children, "resources");
    ASSERT_NE(resources, nullptr);
    const std::vector<xml::Element> tables = childrenOf(*resources);
    std::set<std::string> strings;
    if (const xml::Element* table = child(tables, "stringTable")) {
      for (const xml::Element& s : childrenOf(*table)) strings.insert(attr(s, "id"));
    }
    std::map<std::string, std::set<std::string>> presentations;  // id -> the elements it shows
    if (const xml::Element* table = child(tables, "presentationTable")) {
      for (const xml::Element& p : childrenOf(*table)) {
        for (const xml::Element& box : childrenOf(p)) presentations[attr(p, "id")].insert(attr(box, "refId"));
      }
    }
    for (const char* id : {"PageWick", "SupportedPageWick"}) EXPECT_TRUE(strings.count(id)) << id;
    for (const auto& [name, policy] : policies) {
      for (const std::string& id : policy.strings) EXPECT_TRUE(strings.count(id)) << name << ": " << id;
      ASSERT_TRUE(presentations.count(policy.presentation)) << name;
      EXPECT_EQ(presentations.at(policy.presentation), policy.elementIds) << name;
    }
  }
}

}  // namespace
}  // namespace pw
