/*
 * Pins what staged releases rest on: the bucket worked out from installation id, add-in and
 * version, its comparison with a release's share, and the id file kept on disk. A desktop's bucket
 * for a version stays the same only while its id does, so the hash and the id tests guard one
 * property from two sides.
 */
#include "cache/rollout.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cache/layout.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

TEST(RolloutBucket, MatchesAnIndependentHash) {
  // Worked out with Python's hashlib (and the first with `openssl dgst
  // -sha256`): the first 8 bytes of SHA-256("<id>:<add-in>:<version>"),
  // big-endian, modulo 100.
  const struct {
    const char* id;
    const char* app;
    const char* version;
    int bucket;
  } cases[] = {
      {"00112233445566778899aabbccddeeff", "kavinorwps", "1.4.0", 18},  // 8cf5803f499f53f2
      {"00112233445566778899aabbccddeeff", "kavinorwps", "1.4.1", 73},  // 13603ec57a15a4c5
      {"0123456789abcdef0123456789abcdef", "kavinorwps", "v2", 3},      // 1a6c1c4bbeaf2fdb
      {"ffffffffffffffffffffffffffffffff", "other-app", "2.0.0-beta_1", 53},  // 2b7b1f727cbe2835
  };
  for (const auto& c : cases) {
    auto [bucket, err] = rolloutBucket(c.id, c.app, c.version);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(bucket, c.bucket) << c.id << ":" << c.app << ":" << c.version;
  }
}

TEST(RolloutBucket, TakesExactlyTheBucketsBelowTheShare) {
  // The comparison is strict: a share of 10 takes buckets 0 to 9, so 9 is in and 10 is out. The
  // highest bucket, 99, needs the full 100.
  EXPECT_TRUE(takesRollout(9, 10, false));
  EXPECT_FALSE(takesRollout(10, 10, false));
  EXPECT_FALSE(takesRollout(0, 0, false)) << "0 halts";
  EXPECT_TRUE(takesRollout(99, 100, false));
  EXPECT_TRUE(takesRollout(99, 0, true)) << "an early desktop takes every release";
  EXPECT_EQ(notYetMessage("1.4.0", 10), "新版本 1.4.0 正在分批发布（10%），本机尚未轮到");
}

TEST(InstallId, IsMadeOnceAndKept) {
  test::TempDir root;
  Layout layout(root.path());
  auto [id, err] = layout.installId();
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(test::readAll(layout.installIdFile()), id + "\n");
  EXPECT_EQ(layout.installId().first, id) << "the same id from then on";

  // Another installation draws another id.
  test::TempDir other;
  EXPECT_NE(Layout(other.path()).installId().first, id);

  // A file that holds no id is replaced; one with white space around is read.
  test::writeAll(layout.installIdFile(), "  " + id + "\r\n");
  EXPECT_EQ(layout.installId().first, id);
  // The third text has the right length and fails only for its upper-case letters.
  for (const char* broken : {"", "not an id", "00112233445566778899AABBCCDDEEFF", "0011"}) {
    test::writeAll(layout.installIdFile(), broken);
    // The file was changed behind the back of the same Layout, so installId() has to look at it on
    // each call; an id remembered in memory would leave the broken text in place.
    auto [fresh, freshErr] = layout.installId();
    ASSERT_FALSE(freshErr) << freshErr.text();
    EXPECT_EQ(fresh.size(), 32u) << broken;
    EXPECT_EQ(test::readAll(layout.installIdFile()), fresh + "\n") << broken;
  }
}

}  // namespace
}  // namespace pw
