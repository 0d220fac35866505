// The few held files also kept open: which sizes, how many at once (those
// still being sent included), and which held file an open file belongs to.
#include "cache/open_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/fs.h"
#include "platform/sendable_file.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

class OpenFilesTest : public ::testing::Test {
 protected:
  std::shared_ptr<const SendableFile> opened(const std::string& name) {
    test::writeAll(dir.sub(name), "bytes of " + name);
    auto [file, err] = SendableFile::open(dir.sub(name));
    EXPECT_FALSE(err) << err.text();
    return file;
  }
  test::TempDir dir;
};

TEST_F(OpenFilesTest, MiddleSizesOnlyAndNoneWhereOpenFilesBlockRenames) {
  OpenFiles files(4);
  EXPECT_FALSE(files.wants(OpenFiles::kFrom - 1));
  EXPECT_TRUE(files.wants(OpenFiles::kFrom));
  EXPECT_TRUE(files.wants(OpenFiles::kUpTo));
  EXPECT_FALSE(files.wants(OpenFiles::kUpTo + 1));
  EXPECT_FALSE(OpenFiles(0).wants(OpenFiles::kFrom));
  EXPECT_EQ(OpenFiles().wants(OpenFiles::kFrom), !fs::kOpenFilesBlockRenames);
}

TEST_F(OpenFilesTest, OneOpenPerHeldFileAndAtMostTheCapacityOpenAtOnce) {
  OpenFiles files(2);
  EXPECT_EQ(files.find("/a.js", 1), nullptr);
  ASSERT_TRUE(files.beginOpen("/a.js", 1));
  EXPECT_FALSE(files.beginOpen("/a.js", 1)) << "being opened already";
  files.put("/a.js", 1, opened("a.js"));
  ASSERT_NE(files.find("/a.js", 1), nullptr);
  EXPECT_EQ(files.find("/a.js", 2), nullptr) << "another held file of that path";
  EXPECT_FALSE(files.beginOpen("/a.js", 1)) << "open already";

  ASSERT_TRUE(files.beginOpen("/b.js", 7));
  files.abandon("/b.js");
  EXPECT_EQ(files.find("/b.js", 7), nullptr);

  // Full: the oldest make room, but a file that answers still send from
  // counts until they are done, and nothing more is opened meanwhile.
  ASSERT_TRUE(files.beginOpen("/b.js", 7));
  files.put("/b.js", 7, opened("b.js"));
  std::shared_ptr<const SendableFile> sendingA = files.find("/a.js", 1);
  std::shared_ptr<const SendableFile> sendingB = files.find("/b.js", 7);
  EXPECT_FALSE(files.beginOpen("/c.js", 8));
  EXPECT_EQ(files.find("/a.js", 1), nullptr) << "evicted";
  EXPECT_EQ(files.openNow(), 2u);
  sendingA.reset();
  EXPECT_EQ(files.openNow(), 1u);
  ASSERT_TRUE(files.beginOpen("/c.js", 8));
  files.put("/c.js", 8, opened("c.js"));
  EXPECT_EQ(files.openNow(), 2u);
  sendingB.reset();
  EXPECT_EQ(files.openNow(), 1u) << "evicted and no longer sent from";

  // A held file that changed is opened anew in place of the old one.
  EXPECT_TRUE(files.beginOpen("/c.js", 10));
  files.put("/c.js", 10, opened("c2.js"));
  EXPECT_EQ(files.find("/c.js", 8), nullptr);
  EXPECT_NE(files.find("/c.js", 10), nullptr);
}

}  // namespace
}  // namespace pw
