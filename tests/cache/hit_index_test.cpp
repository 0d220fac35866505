// The in-memory index of a content directory: what it holds, how it makes
// room, how fresh its entries are, and how a look at the disk keeps or drops
// them.
#include "cache/hit_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cache/store.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

using namespace std::chrono_literals;
using Freshness = HitIndex::Freshness;

class HitIndexTest : public ::testing::Test {
 protected:
  // Stores `body` at `p` as a fill would and holds it as its read would.
  std::shared_ptr<const HitIndex::Entry> storeAndHold(HitIndex& index, const std::string& p, const std::string& body) {
    EXPECT_FALSE(storeTo(dir, p, body, "text/javascript"));
    return index.put(p, fileOf(body), index.stampOf(p));
  }
  static std::shared_ptr<const ServedFile> fileOf(const std::string& body) {
    return ServedFile::make(std::make_shared<const std::string>(body), "text/javascript");
  }
  static std::string bodyAt(const HitIndex& index, const std::string& p) {
    HitIndex::Found found = index.find(p);
    return found.entry ? *found.entry->file->bytes : "<none>";
  }

  test::TempDir root;
  std::string dir = root.sub("live");
};

TEST_F(HitIndexTest, HoldsEntriesWithinItsLimits) {
  HitIndex index(dir, HitIndex::Limits{.budget = 10, .entryLimit = 6, .recheck = 1h});
  EXPECT_EQ(index.find("/a.js").entry, nullptr);

  storeAndHold(index, "/a.js", "aaaa");
  storeAndHold(index, "/b.js", "bbbb");
  EXPECT_EQ(bodyAt(index, "/a.js"), "aaaa");
  EXPECT_EQ(index.bytes(), 8u);

  // Over the entry limit: not held, read per request instead.
  EXPECT_EQ(storeAndHold(index, "/big.js", "1234567"), nullptr);
  EXPECT_EQ(index.find("/big.js").entry, nullptr);
  EXPECT_EQ(index.size(), 2u);

  // A new body for a path replaces the old one.
  storeAndHold(index, "/b.js", "BB");
  EXPECT_EQ(bodyAt(index, "/b.js"), "BB");
  EXPECT_EQ(index.bytes(), 6u);

  // Past the budget the oldest entries make room; a pending entry counts.
  index.putPending("/c.js", fileOf("cccccc"));
  EXPECT_EQ(index.find("/a.js").entry, nullptr);
  EXPECT_EQ(bodyAt(index, "/b.js"), "BB");
  EXPECT_EQ(bodyAt(index, "/c.js"), "cccccc");
  EXPECT_EQ(index.bytes(), 8u);
}

// An entry answers from memory until half its recheck time, then answers
// while one look is due, and past the whole recheck time only after a look.
TEST_F(HitIndexTest, FreshnessFollowsTheAgeOfTheLastLook) {
  HitIndex index(dir, HitIndex::Limits{.recheck = 400ms});
  const auto start = Clock::now();  // the look of the read comes after it
  auto entry = storeAndHold(index, "/a.js", "aaaa");
  // Gone from the disk behind the program's back: not looked at while fresh.
  ASSERT_FALSE(fs::removeAll(contentFilePath(dir, "/a.js")));
  EXPECT_EQ(index.find("/a.js").freshness, Freshness::fresh);

  while (index.find("/a.js").freshness == Freshness::fresh) {
    ASSERT_LT(Clock::now() - start, 20s);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(Clock::now() - start, 200ms) << "due at half the recheck time";
  while (index.find("/a.js").freshness != Freshness::expired) {
    ASSERT_LT(Clock::now() - start, 20s);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(Clock::now() - start, 400ms);

  // The look finds the file gone: the entry goes.
  EXPECT_FALSE(index.confirm("/a.js", entry, index.stampOf("/a.js")));
  EXPECT_EQ(index.find("/a.js").entry, nullptr);
}

TEST_F(HitIndexTest, ALookKeepsOnlyEntriesWhoseFilesAreUnchanged) {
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
    HitIndex index(dir, HitIndex::Limits{.recheck = 0s});
    const std::string p = std::string("/") + std::to_string(&c - cases) + ".js";
    auto entry = storeAndHold(index, p, "aaaa");
    EXPECT_EQ(index.find(p).freshness, Freshness::expired);
    if (c.change) c.change(contentFilePath(dir, p));
    EXPECT_EQ(index.confirm(p, entry, index.stampOf(p)), c.kept);
    EXPECT_EQ(index.size(), c.kept ? 1u : 0u);
  }
}

// A fill is held before its store is on the disk: it needs no look until
// the store ends, which either settles it with the stored files' stamp or,
// failed, drops it.
TEST_F(HitIndexTest, PendingEntriesWaitForTheirStore) {
  HitIndex index(dir, HitIndex::Limits{.recheck = 0s});
  auto pending = index.putPending("/a.js", fileOf("aaaa"));
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(index.find("/a.js").freshness, Freshness::fresh) << "nothing on the disk to look at yet";

  ASSERT_FALSE(storeTo(dir, "/a.js", "aaaa", "text/javascript"));
  const HitIndex::Stamp stored = index.stampOf("/a.js");
  index.settle("/a.js", pending, &stored);
  HitIndex::Found settled = index.find("/a.js");
  ASSERT_NE(settled.entry, nullptr);
  EXPECT_EQ(settled.entry->file, pending->file) << "the same bytes, now on the disk";
  EXPECT_TRUE(index.confirm("/a.js", settled.entry, index.stampOf("/a.js")));

  auto failed = index.putPending("/b.js", fileOf("bb"));
  index.settle("/b.js", failed, nullptr);
  EXPECT_EQ(index.find("/b.js").entry, nullptr);

  // The end of a store that another entry has replaced changes nothing.
  auto old = index.putPending("/c.js", fileOf("old"));
  index.putPending("/c.js", fileOf("new"));
  index.settle("/c.js", old, nullptr);
  EXPECT_EQ(bodyAt(index, "/c.js"), "new");
  EXPECT_EQ(index.bytes(), 4u + 3u);
}

}  // namespace
}  // namespace pw
