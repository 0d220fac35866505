#include "addin/publish_xml.h"

#include "addin/backup.h"
#include "base/file_modes.h"
#include "base/format.h"
#include "base/utf8.h"
#include "platform/fs.h"

namespace pw {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Makes `value` fit for a double-quoted attribute. Undecodable bytes and characters that XML does
// not allow become U+FFFD, so bad input is altered, not refused. Tab, line feed and carriage
// return are written as references because an XML parser would turn the literal characters into
// spaces.
void appendEscaped(std::string& out, std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    DecodedRune r = decodeRune(value.substr(i));
    std::string_view raw = value.substr(i, r.size);
    // The loop advances only by this size, so decodeRune has to report at least 1 for invalid
    // bytes too.
    i += r.size;
    if (!r.valid || !xml::isXmlChar(r.rune)) {
      out += kReplacementChar;
      continue;
    }
    switch (r.rune) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += raw;
    }
  }
}

// Names are written by their local part. Where that part is no name of its
// own ("p:1x") it stays qualified, so the file still parses.
std::string writtenName(const xml::Name& name) {
  return xml::isName(name.local) ? name.local : name.qualified();
}

// The attribute names of one start tag. Two local parts that coincide
// ("name" and "w:name") would make a duplicate attribute and an unreadable
// file, so such an element keeps its qualified names, which are distinct.
std::vector<std::string> attrNames(const xml::Element& el) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const xml::Attr& a : el.attrs) {
    names.push_back(writtenName(a.name));
    if (!seen.insert(names.back()).second) {
      // The clash shows only at the second name, when local names are already collected, so the
      // list is rebuilt for all attributes. It must keep the order of el.attrs, because
      // serializePublish pairs the two by index.
      names.clear();
      for (const xml::Attr& b : el.attrs) names.push_back(b.name.qualified());
      break;
    }
  }
  return names;
}

}  // namespace

std::set<std::string> dropSet(const std::string& name, const std::vector<std::string>& legacy) {
  std::set<std::string> names{name};
  for (const std::string& old : legacy) {
    // attr gives "" for an entry without a name attribute, so an empty legacy name in the set
    // would drop all such entries.
    if (!old.empty()) names.insert(old);
  }
  return names;
}

std::string attr(const xml::Element& element, std::string_view localName) {
  for (const xml::Attr& a : element.attrs) {
    if (a.name.local == localName) return a.value;
  }
  return "";
}

std::pair<std::vector<xml::Element>, Error> parsePublish(std::string_view content) {
  if (content.starts_with(kBom)) content.remove_prefix(kBom.size());
  auto [doc, err] = xml::read(content);
  // A failure comes with an empty list, which mergePublish then uses as the content of the
  // replaced file.
  if (err) return {{}, err};
  if (doc.root.name.local != "jsplugins") {
    return {{}, errorf("根元素是 <%s>，不是 <jsplugins>", doc.root.name.qualified())};
  }
  return {std::move(doc.children), Error()};
}

std::string serializePublish(const std::vector<xml::Element>& elements) {
  std::string out(kDeclaration);
  out += "<jsplugins>";
  for (const xml::Element& el : elements) {
    std::string name = writtenName(el.name);
    std::vector<std::string> names = attrNames(el);
    out += "\n    <" + name;
    for (size_t i = 0; i < el.attrs.size(); ++i) {
      out += ' ' + names[i] + "=\"";
      appendEscaped(out, el.attrs[i].value);
      out += '"';
    }
    out += '>';
    // This is markup already, so it must not be escaped: "&amp;" would turn into "&amp;amp;".
    out += el.innerXml;
    out += "</" + name + ">";
  }
  // Without elements the root's two tags stay on one line; otherwise the closing tag gets its own.
  if (!elements.empty()) out += '\n';
  out += "</jsplugins>\n";
  return out;
}

xml::Element publishEntry(const std::string& name, const std::string& url, const std::string& version,
                          const std::string& enable) {
  xml::Element entry;
  entry.name.local = "jspluginonline";
  entry.attrs = {{{"", "name", ""}, name},
                 {{"", "type", ""}, "et"},
                 {{"", "enable", ""}, enable},
                 {{"", "url", ""}, url},
                 {{"", "version", ""}, version}};
  return entry;
}

std::vector<xml::Element> mergeEntries(std::vector<xml::Element> children, const std::set<std::string>& drop,
                                       const std::optional<xml::Element>& entry) {
  std::vector<xml::Element> kept;
  for (xml::Element& el : children) {
    if (el.name.local == "jspluginonline" && drop.count(attr(el, "name"))) continue;
    kept.push_back(std::move(el));
  }
  // The new entry goes last, so replacing B in the list A, B, C gives A, C, B.
  if (entry) kept.push_back(*entry);
  return kept;
}

Error mergePublish(const std::string& path, const std::string& name, const std::string& url,
                   const std::string& version, bool remove, const std::string& enable,
                   const std::vector<std::string>& legacy) {
  const std::set<std::string> drop = dropSet(name, legacy);
  std::vector<xml::Element> elements;

  auto [content, readErr] = fs::readFile(path);
  if (readErr && !isNotExist(readErr)) return readErr;
  if (readErr && remove) return Error();
  if (!readErr) {
    auto [parsed, parseErr] = parsePublish(content);
    if (parseErr) {
      // The file is about to be replaced by an empty list: without its copy
      // the entries in it would be lost, so a failed copy stops here.
      if (Error err = fs::writeFileAtomic(backupPath(path), content, kFileMode)) {
        return errorf("publish.xml 无法解析，备份失败，文件未改动：%w", err);
      }
    }
    elements = std::move(parsed);
  }
  std::optional<xml::Element> entry;
  if (!remove) entry = publishEntry(name, url, version, enable);
  return fs::writeFileAtomic(path, serializePublish(mergeEntries(std::move(elements), drop, entry)), kFileMode);
}

}  // namespace pw
