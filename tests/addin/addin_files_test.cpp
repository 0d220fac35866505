#include "addin/addin_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

struct SearchCase {
  const char* what;
  std::vector<std::string> files;  // made below the profile folder; a trailing "/" makes a folder
  std::string publish;             // expected, relative; "" when an error is expected
  std::string authaddin;           // expected, relative; "" for none
  std::string error;               // a part of the expected error's text
};

const SearchCase kSearchCases[] = {
    {"nothing there", {"Suite/other.xml"}, "", "", "没有找到办公套件的加载项列表 publish.xml"},
    {"one list, no cache", {"Suite/office/addins/publish.xml"}, "Suite/office/addins/publish.xml", "", ""},
    {"the cache beside the list wins over one elsewhere",
     {"Suite/addins/publish.xml", "Suite/addins/authaddin.json", "Other/authaddin.json"},
     "Suite/addins/publish.xml", "Suite/addins/authaddin.json", ""},
    {"the only cache, elsewhere", {"Suite/addins/publish.xml", "Suite/auth/authaddin.json"},
     "Suite/addins/publish.xml", "Suite/auth/authaddin.json", ""},
    {"several caches, none beside the list",
     {"Suite/addins/publish.xml", "A/authaddin.json", "B/authaddin.json"}, "", "", "找到 2 个 authaddin.json"},
    {"several lists", {"B/publish.xml", "A/x/publish.xml", "publish.xml"}, "", "",
     "找到 3 个 publish.xml，请用 PUBLISH=路径 指定其一"},
    {"four levels down is found", {"1/2/3/4/publish.xml"}, "1/2/3/4/publish.xml", "", ""},
    {"five levels down is not", {"1/2/3/4/5/publish.xml"}, "", "", "没有找到"},
    {"a folder of that name is no list", {"Suite/publish.xml/", "Other/publish.xml"}, "Other/publish.xml", "", ""},
};

struct Found {
  std::string publish, authaddin;
};

// The search as an installation runs it: the list, then the cache to clean
// with it.
std::pair<Found, Error> find(const std::string& profile) {
  auto [publish, err] = findPublishXml(profile);
  if (err) return {{}, err};
  auto [authaddin, authErr] = findAuthaddinJson(profile, publish);
  return {{publish, authaddin}, authErr};
}

TEST(AddinFilesTest, FindsTheSuitesFilesAsTheSetupDoes) {
  for (const SearchCase& c : kSearchCases) {
    SCOPED_TRACE(c.what);
    test::TempDir profile;
    for (const std::string& f : c.files) {
      if (f.ends_with("/")) {
        std::filesystem::create_directories(profile.sub(f));
      } else {
        test::writeAll(profile.sub(f), "x");
      }
    }
    auto [files, err] = find(profile.path());
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
      EXPECT_NE(err.text().find(profile.path()), std::string::npos) << "names where it searched or what it found";
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(files.publish, profile.sub(c.publish));
    EXPECT_EQ(files.authaddin, c.authaddin.empty() ? "" : profile.sub(c.authaddin));
  }
}

// The error for several lists names each, in the order a person reads a
// folder: its own file before those in its folders, folders by name.
TEST(AddinFilesTest, NamesEveryListFoundInFolderOrder) {
  test::TempDir profile;
  for (const char* f : {"B/publish.xml", "A/x/publish.xml", "publish.xml"}) test::writeAll(profile.sub(f), "x");
  EXPECT_EQ(findFilesBelow(profile.path(), "publish.xml", kAddinSearchDepth),
            (std::vector<std::string>{profile.sub("publish.xml"), profile.sub("A/x/publish.xml"),
                                      profile.sub("B/publish.xml")}));
  auto [publish, err] = findPublishXml(profile.path());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(profile.sub("publish.xml") + "|" + profile.sub("A/x/publish.xml") + "|" +
                            profile.sub("B/publish.xml")),
            std::string::npos)
      << err.text();
}

}  // namespace
}  // namespace pw
