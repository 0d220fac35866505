#ifndef PW_ADDIN_PUBLISH_XML_H_
#define PW_ADDIN_PUBLISH_XML_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/xml_reader.h"

// The office suite's add-in list file, publish.xml: a root "jsplugins" whose
// "jspluginonline" children register loopback add-ins. Every other child is
// carried over unchanged.
namespace pw {

// The names whose entries are dropped: `name` always (even when empty) and
// every non-empty legacy name.
std::set<std::string> dropSet(const std::string& name, const std::vector<std::string>& legacy);

// The value of the element's first attribute with this local name (any
// namespace), or "" when there is none.
std::string attr(const xml::Element& element, std::string_view localName);

// Reads an add-in list: one leading UTF-8 byte-order mark is skipped, and the
// document's root must have the local name "jsplugins". Gives its children.
std::pair<std::vector<xml::Element>, Error> parsePublish(std::string_view content);

// The file as written: the fixed declaration, "<jsplugins>", each child on
// its own line indented by four spaces under its local name, never in the
// empty-element form, with its inner bytes as they are, and a final line
// feed.
std::string serializePublish(const std::vector<xml::Element>& elements);

// The entry that install mode appends: "jspluginonline" with name, type
// "et", enable, url and version, in that order, without content.
xml::Element publishEntry(const std::string& name, const std::string& url, const std::string& version,
                          const std::string& enable);

// The children of the list after a merge: every child but the
// "jspluginonline" entries whose name is in `drop`, in order, then `entry`
// when there is one.
std::vector<xml::Element> mergeEntries(std::vector<xml::Element> children, const std::set<std::string>& drop,
                                       const std::optional<xml::Element>& entry);

// Rewrites the add-in list at `path`: drops the "jspluginonline" entries of
// dropSet(name, legacy) and, unless `remove`, appends a fresh entry with
// name, type "et", enable, url and version. A missing file is created in
// install mode and left missing in remove mode. A file that is not an add-in
// list is first copied to "PATH.bak-YYYYMMDD-HHMMSS" (local time) and then
// replaced; if that copy cannot be written the file is left as it was and
// the error is returned. Other read errors and write errors are returned.
Error mergePublish(const std::string& path, const std::string& name, const std::string& url,
                   const std::string& version, bool remove, const std::string& enable,
                   const std::vector<std::string>& legacy);

}  // namespace pw

#endif  // PW_ADDIN_PUBLISH_XML_H_
