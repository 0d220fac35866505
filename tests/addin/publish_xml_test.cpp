/*
 * Drives mergePublish, which installs or removes an add-in entry in publish.xml, together with its
 * helpers dropSet, attr and parsePublish. A file that parses as a list loses the matching
 * jspluginonline entries, gains a new one on install, and is rewritten in a fixed layout without a
 * backup. A file that does not parse is backed up and replaced, and if the backup fails it is left
 * alone. A missing file is created on install and ignored on removal, while other read errors are
 * returned. Results are compared as exact bytes, and folder listings show that nothing else was
 * left behind.
 */
#include "addin/publish_xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pw {
namespace {

namespace stdfs = std::filesystem;

// Starts every file written here, whatever declaration the input had.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::vector<std::string> kLegacy = {"kavinor", "kavinor2"};
// The entry that install mode appends with the commands' default flags.
const std::string kEntry =
    "    <jspluginonline name=\"kavinorwps\" type=\"et\" enable=\"true\" url=\"http://localhost:58770/\" "
    "version=\"0.0.0\"></jspluginonline>";
// What a removal leaves when no entry remains: the root's two tags share one line.
const std::string kEmptyList = kDecl + "<jsplugins></jsplugins>\n";
const std::string kOnlyEntry = kDecl + "<jsplugins>\n" + kEntry + "\n</jsplugins>\n";

// Builds a stamp in the form used for backup names. With a fixed width and the year first, string
// order is time order.
std::string localStamp(std::time_t t) {
  char buf[32] = "";
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", std::localtime(&t));
  return buf;
}

enum Mode { kInstall, kRemove };

class PublishXmlTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.sub("publish.xml"); }

  // Calls mergePublish with the commands' defaults. Removal passes empty strings for the URL,
  // version and enable values, since it appends no entry that could carry them.
  Error merge(Mode mode, const std::string& name = "kavinorwps", const std::vector<std::string>& legacy = kLegacy,
              const std::string& url = "http://localhost:58770/") {
    return mode == kRemove ? mergePublish(path(), name, "", "", true, "", legacy)
                           : mergePublish(path(), name, url, "0.0.0", false, "true", legacy);
  }

  // The backups beside the file: each must be named with a local time
  // stamp between `from` and the moment of this call.
  std::vector<std::string> backups(std::time_t from) {
    // Taken after the merge under test has returned, so it is an upper bound for the stamp.
    std::string to = localStamp(std::time(nullptr));
    std::vector<std::string> found;
    for (const std::string& name : test::listDir(dir_.path())) {
      if (name == "publish.xml") continue;
      std::smatch m;
      EXPECT_TRUE(std::regex_match(name, m, std::regex(R"(publish\.xml\.bak-(\d{8}-\d{6}))"))) << name;
      // A name that fails the pattern leaves m empty and m[1] without a match, so the stamp is
      // compared only when the group was captured.
      if (m.size() == 2) {
        EXPECT_GE(m[1].str(), localStamp(from));
        EXPECT_LE(m[1].str(), to);
      }
      // Misnamed files are collected too, so they also upset the caller's comparison of contents.
      found.push_back(test::readAll(dir_.sub(name)));
    }
    return found;
  }

  test::TempDir dir_;
};

TEST_F(PublishXmlTest, DropSetHoldsTheNameAndNonEmptyLegacyNames) {
  // The name itself goes in even when empty, while empty legacy names are skipped. Thus "x" with
  // "", "x", "Old", "old" and "" gives three names: x appears once, and the two spellings of old
  // stay apart.
  struct {
    std::string name;
    std::vector<std::string> legacy;
    std::set<std::string> want;
  } cases[] = {
      {"kavinorwps", {"kavinor", "kavinor2"}, {"kavinorwps", "kavinor", "kavinor2"}},
      {"", {"old"}, {"", "old"}},
      {"x", {"", "x", "Old", "old", ""}, {"x", "Old", "old"}},
      {"x", {}, {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dropSet(c.name, c.legacy), c.want) << c.name;
}

TEST_F(PublishXmlTest, AttrMatchesTheLocalNameOfTheFirstAttribute) {
  // Matching uses the part after the prefix and takes the first hit, so w:name='a' wins over
  // name='b', and xmlns:w is found as "w". Asking for "w:name" finds nothing.
  auto [doc, err] = xml::read("<r><e w:name='a' name='b' x='' xmlns:w='urn:w'/></r>");
  ASSERT_FALSE(err) << err.text();
  const xml::Element& e = doc.children.at(0);
  EXPECT_EQ(attr(e, "name"), "a");
  // An empty attribute and a missing one both give "", so a caller cannot tell them apart. This is
  // why an empty add-in name also drops entries that have no name.
  EXPECT_EQ(attr(e, "x"), "");
  EXPECT_EQ(attr(e, "w"), "urn:w");
  EXPECT_EQ(attr(e, "missing"), "");
  EXPECT_EQ(attr(e, "w:name"), "");
}

TEST_F(PublishXmlTest, InstallIntoAMissingPathCreatesItsFolderAndOneEntry) {
  // Three folder levels are missing, and the install has to create them before it can write.
  std::string nested = dir_.sub("Roaming/suite/jsaddons/publish.xml");
  ASSERT_FALSE(mergePublish(nested, "kavinorwps", "http://localhost:58770/", "0.0.0", false, "true", kLegacy));
  EXPECT_EQ(test::readAll(nested), kOnlyEntry);
  EXPECT_EQ(test::listDir(dir_.sub("Roaming/suite/jsaddons")), std::vector<std::string>{"publish.xml"});
}

TEST_F(PublishXmlTest, RemoveOnAMissingPathCreatesNothing) {
  std::string nested = dir_.sub("absent/publish.xml");
  EXPECT_FALSE(mergePublish(nested, "kavinorwps", "", "", true, "", kLegacy));
  // Not even the absent folder may appear.
  EXPECT_TRUE(test::listDir(dir_.path()).empty());
}

// Byte-exact rewrites of files that parse as add-in lists; none gets a
// backup.
TEST_F(PublishXmlTest, RewritesListsInTheFixedLayout) {
  // The written form of the entry that several cases keep: double quotes, and an end tag even
  // though the element is empty.
  const std::string other = "    <jsplugin name=\"other\" type=\"wps\"></jsplugin>";
  struct Case {
    const char* label;
    std::string before;
    Mode mode;
    std::string after;
    // Cases that stop after `after` use the default add-in name and legacy names.
    std::string name = "kavinorwps";
    std::vector<std::string> legacy = kLegacy;
  };
  // Comments, text and processing instructions directly under the root are lost, as are the root's
  // attributes, but the inside of a kept child is copied byte for byte, CRLF included. Names match
  // exactly: "Kavinorwps", " kavinor" and the element JSPluginOnline stay. The legacy names "" and
  // " " do not drop a nameless entry, since the first is skipped and the second is a different
  // name. In attribute values a CRLF becomes one line feed, written as &#xA;. Reading ends at the
  // root's end tag, so the junk and the invalid byte after it do no harm.
  const std::vector<Case> cases = {
      {"remove without a match normalises the layout",
       "<?xml version='1.0' encoding='utf-8' standalone='yes'?>\n<!-- list -->\n<jsplugins a='1'>\n"
       "  <!-- first -->\n\t<jsplugin name='other' type='wps'/> text\n<?pi?>\n</jsplugins>\n<!-- end -->  ",
       kRemove, kDecl + "<jsplugins>\n" + other + "\n</jsplugins>\n"},
      {"remove of the only entry leaves an empty root on one line",
       "<jsplugins><jspluginonline name='kavinorwps' url='x'/></jsplugins>", kRemove, kEmptyList},
      {"empty root", "<jsplugins/>", kRemove, kEmptyList},
      {"install into an empty root", "<jsplugins></jsplugins>", kInstall, kOnlyEntry},
      {"re-install moves the entry to the end",
       "<jsplugins><jspluginonline name=\"kavinorwps\" url=\"http://old/\" type=\"et\"/>"
       "<jsplugin name='other' type='wps'/></jsplugins>",
       kInstall, kDecl + "<jsplugins>\n" + other + "\n" + kEntry + "\n</jsplugins>\n"},
      {"legacy names go, other spellings and other elements stay",
       "<jsplugins>\n"
       "<jspluginonline name='kavinor' url='a'/>\n"
       "<jspluginonline name='Kavinorwps' url='b'/>\n"
       "<jsplugin name='kavinorwps' url='c'/>\n"
       "<jspluginonline name='kavinor2' url='d'/>\n"
       "<jspluginonline name=' kavinor' url='e'/>\n"
       "<JSPluginOnline name='kavinor' url='f'/>\n"
       "<jspluginonline url='g'/>\n"
       "</jsplugins>",
       kRemove,
       kDecl + "<jsplugins>\n"
               "    <jspluginonline name=\"Kavinorwps\" url=\"b\"></jspluginonline>\n"
               "    <jsplugin name=\"kavinorwps\" url=\"c\"></jsplugin>\n"
               "    <jspluginonline name=\" kavinor\" url=\"e\"></jspluginonline>\n"
               "    <JSPluginOnline name=\"kavinor\" url=\"f\"></JSPluginOnline>\n"
               "    <jspluginonline url=\"g\"></jspluginonline>\n"
               "</jsplugins>\n"},
      {"an empty name drops entries without a name or with an empty one",
       "<jsplugins><jspluginonline url='a'/><jspluginonline name='' url='b'/>"
       "<jspluginonline name='x' url='c'/><jsplugin url='d'/></jsplugins>",
       kInstall,
       kDecl + "<jsplugins>\n"
               "    <jspluginonline name=\"x\" url=\"c\"></jspluginonline>\n"
               "    <jsplugin url=\"d\"></jsplugin>\n"
               "    <jspluginonline name=\"\" type=\"et\" enable=\"true\" url=\"http://localhost:58770/\" "
               "version=\"0.0.0\"></jspluginonline>\n"
               "</jsplugins>\n",
       "", {}},
      {"an empty legacy name does not drop nameless entries",
       "<jsplugins><jspluginonline url='a'/></jsplugins>", kRemove,
       kDecl + "<jsplugins>\n    <jspluginonline url=\"a\"></jspluginonline>\n</jsplugins>\n", "x", {"", " "}},
      {"nested indented content is kept byte for byte",
       "<jsplugins>\r\n  <group id='g'>\r\n      <item a=\"1\"/>\r\n\t<![CDATA[ <x> ]]><!-- c -->&amp;\r\n  </group>\r\n"
       "</jsplugins>",
       kRemove,
       kDecl + "<jsplugins>\n    <group id=\"g\">\r\n      <item a=\"1\"/>\r\n\t<![CDATA[ <x> ]]><!-- c -->&amp;\r\n  "
               "</group>\n</jsplugins>\n"},
      {"attribute values are escaped",
       "<jsplugins><e a='&amp;&quot;&apos;&lt;>' b='x&#xA;y&#9;z&#13;' c='line\nbreak\r\ntab\t' d=\"添加&#x1F600;\"/>"
       "</jsplugins>",
       kRemove,
       kDecl + "<jsplugins>\n    <e a=\"&amp;&#34;&#39;&lt;&gt;\" b=\"x&#xA;y&#x9;z&#xD;\" c=\"line&#xA;break&#xA;tab&#x9;\" "
               "d=\"添加\xF0\x9F\x98\x80\"></e>\n</jsplugins>\n"},
      {"a byte-order mark is read and not written",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><jsplugins><jsplugin name='other' type='wps'/></jsplugins>",
       kRemove, kDecl + "<jsplugins>\n" + other + "\n</jsplugins>\n"},
      {"a document type declaration is dropped",
       "<!DOCTYPE jsplugins [<!ENTITY e 'x'>]><jsplugins><jsplugin name='other' type='wps'/></jsplugins>", kRemove,
       kDecl + "<jsplugins>\n" + other + "\n</jsplugins>\n"},
      {"content after the root is not read",
       "<jsplugins><jsplugin name='other' type='wps'/></jsplugins>\n<jsplugins/>junk &bogus; \xFF", kRemove,
       kDecl + "<jsplugins>\n" + other + "\n</jsplugins>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::writeAll(path(), c.before);
    Error err = c.mode == kRemove ? merge(kRemove, c.name, c.legacy) : merge(kInstall, c.name, c.legacy);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(test::readAll(path()), c.after);
    // No backup, even where comments or a document type declaration were dropped: the file could
    // be read.
    EXPECT_EQ(test::listDir(dir_.path()), std::vector<std::string>{"publish.xml"});
  }
}

TEST_F(PublishXmlTest, InstallingTwiceLeavesOneEntryAtTheEnd) {
  test::writeAll(path(), "<jsplugins><jsplugin name='other' type='wps'/></jsplugins>");
  ASSERT_FALSE(merge(kInstall));
  std::string once = test::readAll(path());
  // The second run drops the entry the first one wrote and appends the same one again, so the
  // bytes do not change.
  ASSERT_FALSE(merge(kInstall));
  EXPECT_EQ(test::readAll(path()), once);
  EXPECT_EQ(once, kDecl + "<jsplugins>\n    <jsplugin name=\"other\" type=\"wps\"></jsplugin>\n" + kEntry +
                      "\n</jsplugins>\n");
}

TEST_F(PublishXmlTest, NewEntryValuesAreWrittenUncheckedButAsValidXml) {
  // None of these values is refused. The quote becomes &#34; and the line feed &#xA;, while the
  // control character and the byte FF, which XML cannot hold, each turn into U+FFFD, the bytes EF
  // BF BD.
  ASSERT_FALSE(mergePublish(path(), "a\"b", "http://h/?x=1&y=<2>", "1\x01\xFF", false, "t\nf", {}));
  std::string want = kDecl +
                     "<jsplugins>\n    <jspluginonline name=\"a&#34;b\" type=\"et\" enable=\"t&#xA;f\" "
                     "url=\"http://h/?x=1&amp;y=&lt;2&gt;\" version=\"1\xEF\xBF\xBD\xEF\xBF\xBD\"></jspluginonline>\n"
                     "</jsplugins>\n";
  EXPECT_EQ(test::readAll(path()), want);
  // The value that went in comes back out, up to the replaced bytes.
  auto [elements, err] = parsePublish(want);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(attr(elements.at(0), "name"), "a\"b");
  EXPECT_EQ(attr(elements.at(0), "enable"), "t\nf");
}

// Namespaces are matched by local name; kept children are written under
// their local names.
TEST_F(PublishXmlTest, NamespacedListsAreMatchedAndWrittenByLocalName) {
  // In the first case w:jspluginonline with w:name is dropped like an unprefixed entry; on the
  // kept child xmlns:q turns into an attribute q and q:id into id, while the raw inner q:inner
  // keeps its prefix. In the third, name and w:name would both become name, and an element may not
  // repeat an attribute, so the second keeps its prefix. In the last, 1x and -y cannot start an
  // XML name, so the prefixes stay there too.
  struct {
    const char* label;
    std::string before;
    std::string after;
  } cases[] = {
      {"prefixed root and entries",
       "<p:jsplugins xmlns:p='urn:p' xmlns:w='urn:w'><w:jspluginonline w:name='kavinorwps'/>"
       "<w:jsplugin w:name='x' xmlns:q='urn:q' q:id='1'><q:inner/></w:jsplugin></p:jsplugins>",
       kDecl + "<jsplugins>\n    <jsplugin name=\"x\" q=\"urn:q\" id=\"1\"><q:inner/></jsplugin>\n</jsplugins>\n"},
      {"default namespace",
       "<jsplugins xmlns='urn:d'><jspluginonline name='kavinor'/><jsplugin xmlns='urn:e' name='y'/></jsplugins>",
       kDecl + "<jsplugins>\n    <jsplugin xmlns=\"urn:e\" name=\"y\"></jsplugin>\n</jsplugins>\n"},
      {"local names that would collide stay qualified",
       "<jsplugins xmlns:w='urn:w'><item name='a' w:name='b'/></jsplugins>",
       kDecl + "<jsplugins>\n    <item name=\"a\" w:name=\"b\"></item>\n</jsplugins>\n"},
      {"a local part that is no name stays qualified",
       "<jsplugins><p:1x p:-y='1'/></jsplugins>",
       kDecl + "<jsplugins>\n    <p:1x p:-y=\"1\"></p:1x>\n</jsplugins>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::writeAll(path(), c.before);
    ASSERT_FALSE(merge(kRemove));
    std::string after = test::readAll(path());
    EXPECT_EQ(after, c.after);
    // Whatever was written must read back.
    EXPECT_FALSE(parsePublish(after).second);
    EXPECT_EQ(test::listDir(dir_.path()), std::vector<std::string>{"publish.xml"});
  }
}

TEST_F(PublishXmlTest, UnreadableListsAreBackedUpAndReplaced) {
  // Some of these are close to readable lists. One byte-order mark is accepted elsewhere, but two
  // are not; the root's name is case-sensitive; and in the unclosed case the entry is still open
  // when the root's end tag comes.
  const std::pair<const char*, std::string> kinds[] = {
      {"empty", ""},
      {"other root", "<?xml version=\"1.0\"?><root><jspluginonline name='x'/></root>"},
      {"root spelled with capitals", "<JSPlugins><jspluginonline name='x'/></JSPlugins>"},
      {"encoding GBK", "<?xml version=\"1.0\" encoding=\"GBK\"?>\n<jsplugins><jsplugin name='\xD6\xD0'/></jsplugins>"},
      {"truncated", "<?xml version=\"1.0\"?>\n<jsplugins>\n    <jspluginonline name=\"x\" url=\"http://a/\""},
      {"unclosed start tag", "<jsplugins>\n<jspluginonline name='x' url='y'>\n</jsplugins>\n"},
      {"byte-order mark and no element", "\xEF\xBB\xBF<!-- nothing -->"},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF<jsplugins/>"},
      {"version 1.1", "<?xml version=\"1.1\"?><jsplugins/>"},
      {"undefined entity", "<jsplugins><jsplugin name='&nbsp;'/></jsplugins>"},
  };
  for (const auto& [label, before] : kinds) {
    for (Mode mode : {kRemove, kInstall}) {
      SCOPED_TRACE(std::string(label) + (mode == kRemove ? " (remove)" : " (install)"));
      test::writeAll(path(), before);
      // Read before the merge, as the lower bound for the backup's stamp.
      std::time_t start = std::time(nullptr);
      Error err = merge(mode);
      ASSERT_FALSE(err) << err.text();
      // Nothing is salvaged from the old text: install leaves its own entry alone in the list, and
      // the former content lives on in the backup.
      EXPECT_EQ(test::readAll(path()), mode == kRemove ? kEmptyList : kOnlyEntry);
      EXPECT_EQ(backups(start), std::vector<std::string>{before});
      // The next round expects a single backup and may start within the same second, so this one
      // has to go.
      for (const std::string& name : test::listDir(dir_.path())) {
        if (name != "publish.xml") stdfs::remove(dir_.sub(name));
      }
    }
  }
}

TEST_F(PublishXmlTest, AFailedBackupLeavesTheFileAsItWas) {
  // The missing end tags make the list unreadable, which is the case that needs a backup before
  // the file is replaced.
  const std::string before = "<jsplugins><jspluginonline name='x' url='y'>";
  test::writeAll(path(), before);
  // Directories in the way of every backup name of the next minute.
  std::time_t now = std::time(nullptr);
  // One directory for each second from now to now + 59, in the way of whatever stamp the merge
  // picks.
  for (int s = 0; s < 60; ++s) stdfs::create_directory(path() + ".bak-" + localStamp(now + s));
  Error err = merge(kInstall);
  // If the minute has passed, a backup may have succeeded under a free name, and the checks below
  // would blame the merge for it.
  ASSERT_LT(std::time(nullptr), now + 60) << "the blocking directories ran out";
  ASSERT_TRUE(err);
  // The message has to say that the backup failed. Here that stops the change, whereas
  // authaddin.json is cleaned even without a backup.
  EXPECT_NE(err.text().find("备份失败"), std::string::npos) << err.text();
  EXPECT_EQ(test::readAll(path()), before);
}

TEST_F(PublishXmlTest, ReadErrorsOtherThanAMissingFileAreReturned) {
  // A folder where the file should be, and a file where a folder should be.
  stdfs::create_directory(path());
  test::writeAll(dir_.sub("plain"), "x");
  // Neither path may count as missing: a removal would then report success, and an install would
  // try to create the file.
  for (const std::string& p : {path(), dir_.sub("plain/publish.xml")}) {
    for (bool remove : {true, false}) {
      SCOPED_TRACE(p);
      Error err = mergePublish(p, "kavinorwps", "u", "v", remove, "true", kLegacy);
      EXPECT_TRUE(err);
      EXPECT_FALSE(isNotExist(err)) << err.text();
    }
  }
  EXPECT_TRUE(stdfs::is_directory(path()));
  EXPECT_EQ(test::readAll(dir_.sub("plain")), "x");
  // Still the two names from the setup, so no backup or temporary file was made on the way.
  EXPECT_EQ(test::listDir(dir_.path()), (std::vector<std::string>{"plain", "publish.xml"}));
}

// The real files of other add-ins: every entry must come through a remove
// and an install of ours with its name, attributes in order and inner bytes.
TEST_F(PublishXmlTest, RealListsKeepEveryOtherEntry) {
  const stdfs::path dir = stdfs::path(PW_SHARED_DIR) / "fixtures" / "office";
  std::vector<std::string> files;
  // Samples are found by name, so a further publish-*.xml is tested without a change here. They
  // are sorted because the iterator's order is unspecified.
  for (const auto& e : stdfs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("publish-") && name.ends_with(".xml")) files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  // Without a sample the loop below would check nothing and pass.
  ASSERT_FALSE(files.empty()) << "no publish-*.xml in " << dir;
  // Flattens an element to its local name, its attributes in order and its raw inner text, so that
  // a changed order or an altered inner byte shows up as a string difference.
  auto describe = [](const xml::Element& el) {
    std::string s = el.name.local;
    for (const xml::Attr& a : el.attrs) s += " " + a.name.local + "=" + a.value;
    return s + " |" + el.innerXml + "|";
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string original = test::readAll((dir / file).string());
    auto [want, err] = parsePublish(original);
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(want.empty());
    for (Mode mode : {kRemove, kInstall}) {
      test::writeAll(path(), original);
      ASSERT_FALSE(merge(mode));
      auto [got, readErr] = parsePublish(test::readAll(path()));
      ASSERT_FALSE(readErr) << readErr.text();
      // The samples must hold no entry under one of our names: a removal has to leave the count as
      // it was, and an install adds one. The check also guards the indexing in the next loop.
      ASSERT_EQ(got.size(), want.size() + (mode == kInstall ? 1 : 0));
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(describe(got[i]), describe(want[i]));
      if (mode == kInstall) {
        // The new entry comes last, with its attributes in this order and nothing inside.
        EXPECT_EQ(describe(got.back()),
                  "jspluginonline name=kavinorwps type=et enable=true url=http://localhost:58770/ version=0.0.0 ||");
      }
      EXPECT_EQ(test::listDir(dir_.path()), std::vector<std::string>{"publish.xml"});
    }
  }
  // And one byte for byte: the file's single entry, an empty element, comes
  // back as a start tag directly followed by its end tag.
  const std::string original = test::readAll((dir / "publish-1.xml").string());
  size_t start = original.find("<jsplugin ");
  size_t end = original.find("/>", start);
  // Covers both searches, because a find that starts at npos also returns npos.
  ASSERT_NE(end, std::string::npos);
  test::writeAll(path(), original);
  ASSERT_FALSE(merge(kRemove));
  // The slice stops before "/>", so the expected text closes the start tag and adds the end tag
  // itself. The attributes are compared as they stand in the sample, which must therefore already
  // use the written quoting and spacing.
  EXPECT_EQ(test::readAll(path()), kDecl + "<jsplugins>\n    " + original.substr(start, end - start) +
                                       "></jsplugin>\n</jsplugins>\n");
}

}  // namespace
}  // namespace pw
