// The in-memory index of a content directory: what it holds, how it makes
// room, and how it notices files that another process changed.
#include "cache/hit_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cache/store.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

using namespace std::chrono_literals;

class HitIndexTest : public ::testing::Test {
 protected:
  // Stores `body` at `p` as a fill would and returns the entry of its read.
  std::shared_ptr<HitIndex::Entry> stored(const HitIndex& index, const std::string& p, const std::string& body) {
    EXPECT_FALSE(storeTo(dir, p, body, "text/javascript"));
    return entryOf(index, p, body);
  }
  static std::shared_ptr<HitIndex::Entry> entryOf(const HitIndex& index, const std::string& p,
                                                  const std::string& body) {
    auto entry = std::make_shared<HitIndex::Entry>();
    entry->stamp = index.stampOf(p);
    entry->body = std::make_shared<const std::string>(body);
    entry->contentType = "text/javascript";
    return entry;
  }

  test::TempDir root;
  std::string dir = root.sub("live");
};

TEST_F(HitIndexTest, HoldsEntriesWithinItsLimits) {
  HitIndex index(dir, HitIndex::Limits{.budget = 10, .entryLimit = 6, .recheckAfter = 1h});
  EXPECT_EQ(index.find("/a.js"), nullptr);

  index.put("/a.js", stored(index, "/a.js", "aaaa"));
  index.put("/b.js", stored(index, "/b.js", "bbbb"));
  ASSERT_NE(index.find("/a.js"), nullptr);
  EXPECT_EQ(*index.find("/a.js")->body, "aaaa");
  EXPECT_EQ(index.bytes(), 8u);

  // Over the entry limit: not held, read per request instead.
  index.put("/big.js", stored(index, "/big.js", "1234567"));
  EXPECT_EQ(index.find("/big.js"), nullptr);
  EXPECT_EQ(index.size(), 2u);

  // A new body for a path replaces the old one.
  index.put("/b.js", stored(index, "/b.js", "BB"));
  EXPECT_EQ(*index.find("/b.js")->body, "BB");
  EXPECT_EQ(index.bytes(), 6u);

  // Past the budget the oldest entries make room.
  index.put("/c.js", stored(index, "/c.js", "cccccc"));
  EXPECT_EQ(index.find("/a.js"), nullptr);
  EXPECT_NE(index.find("/b.js"), nullptr);
  EXPECT_NE(index.find("/c.js"), nullptr);
  EXPECT_EQ(index.bytes(), 8u);
}

TEST_F(HitIndexTest, HeldEntriesCostNoLookupUntilTheirRecheck) {
  HitIndex index(dir, HitIndex::Limits{.recheckAfter = 1h});
  index.put("/a.js", stored(index, "/a.js", "aaaa"));
  // Gone from the disk, but not yet due for a look: served from memory.
  ASSERT_FALSE(fs::removeAll(contentFilePath(dir, "/a.js")));
  ASSERT_NE(index.find("/a.js"), nullptr);
  EXPECT_EQ(*index.find("/a.js")->body, "aaaa");
}

TEST_F(HitIndexTest, RecheckDropsEntriesWhoseFilesChanged) {
  struct Case {
    const char* name;
    std::function<void(const std::string& full)> change;  // nullptr: none
    bool kept;
  };
  const Case cases[] = {
      {"unchanged", nullptr, true},
      {"rewritten", [](const std::string& full) { ASSERT_FALSE(fs::writeFileAtomic(full, "other!", 0644)); }, false},
      {"removed", [](const std::string& full) { ASSERT_FALSE(fs::remove(full)); }, false},
      {"companion rewritten",
       [](const std::string& full) { ASSERT_FALSE(fs::writeFileAtomic(full + ".meta", "text/css", 0644)); }, false},
      {"companion removed", [](const std::string& full) { ASSERT_FALSE(fs::remove(full + ".meta")); }, false},
      {"made a directory",
       [](const std::string& full) {
         ASSERT_FALSE(fs::remove(full));
         ASSERT_FALSE(fs::makeDirs(full, 0755));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HitIndex index(dir, HitIndex::Limits{.recheckAfter = 0s});
    const std::string p = std::string("/") + std::to_string(&c - cases) + ".js";
    index.put(p, stored(index, p, "aaaa"));
    if (c.change) c.change(contentFilePath(dir, p));
    EXPECT_EQ(index.find(p) != nullptr, c.kept);
    if (!c.kept) {
      EXPECT_EQ(index.size(), 0u) << "the changed entry is dropped";
    }
  }
}

}  // namespace
}  // namespace pw
