// Staged releases through the whole check: the share that takes a release,
// a halt, a raised share, a pilot ring's desktop and a forced re-download.
#include <gtest/gtest.h>

#include <string>

#include "cache/rollout.h"
#include "cache/sync_fixture.h"

namespace pw {
namespace {

using test::SyncFixture;
using test::TestRelease;
using test::TestSigner;

constexpr const char* kInstallId = "00112233445566778899aabbccddeeff";

class RolloutCheck : public SyncFixture {
 protected:
  void SetUp() override { test::writeAll(at("install-id"), std::string(kInstallId) + "\n"); }

  // This installation's bucket for version `v` of the add-in.
  static int bucketFor(const std::string& v) {
    auto [bucket, err] = rolloutBucket(kInstallId, "kavinorwps", v);
    EXPECT_FALSE(err) << err.text();
    return bucket;
  }

  TestRelease release(const std::string& v, uint64_t sequence, int rollout) {
    return TestRelease{.version = v, .sequence = sequence, .files = {{"app.js", "js of " + v}}, .rollout = rollout};
  }

  std::pair<SyncResult, Error> sync(Shim& shim, bool force = false) {
    return test::syncNow(shim, Context::background(), force);
  }

  size_t countOf(const std::string& line) const {
    size_t n = 0;
    for (const std::string& l : logger.lines()) n += l == line ? 1 : 0;
    return n;
  }

  TestSigner signer;
};

TEST_F(RolloutCheck, OnlyTheShareBelowThePercentageTakesARelease) {
  auto shim = newTrustingShim({&signer});
  publishRelease(release("v1", 1, 100), {&signer});
  ASSERT_FALSE(sync(*shim).second);
  const int bucket = bucketFor("v2");
  ASSERT_EQ(bucket, 94) << "worked out with Python's hashlib";

  // A share that stops just at this bucket: not yet, and nothing changes.
  publishRelease(release("v2", 2, bucket), {&signer});
  const std::string notYet = notYetMessage("v2", bucket);
  for (int round = 0; round < 2; ++round) {
    auto [result, err] = sync(*shim);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(result.status, SyncStatus::upToDate);
    EXPECT_EQ(result.version, "v1") << "the active version stays";
    EXPECT_EQ(result.message, notYet);
  }
  EXPECT_EQ(shim->active().first, "v1");
  EXPECT_EQ(up.count("/wps/app.js"), 1u) << "nothing of v2 is downloaded";
  EXPECT_EQ(test::readAll(at("release-sequence")), "1\n") << "a release not taken records no sequence";
  EXPECT_EQ(countOf(notYet + "（本机分组 94）"), 1u) << "logged once per version and share";
  ASSERT_TRUE(shim->status().rollout);
  EXPECT_FALSE(shim->status().rollout->taken);
  EXPECT_EQ(shim->status().rollout->bucket, bucket);

  // Halted: still not.
  publishRelease(release("v2", 3, 0), {&signer});
  EXPECT_EQ(sync(*shim).first.message, notYetMessage("v2", 0));
  EXPECT_EQ(shim->active().first, "v1");

  // One more percent reaches this bucket.
  publishRelease(release("v2", 4, bucket + 1), {&signer});
  auto [taken, takenErr] = sync(*shim);
  ASSERT_FALSE(takenErr) << takenErr.text();
  EXPECT_EQ(taken.status, SyncStatus::updated);
  EXPECT_EQ(shim->active().first, "v2");
  EXPECT_EQ(test::readAll(at("release-sequence")), "4\n");
  EXPECT_TRUE(shim->status().rollout->taken);

  // A desktop already on the version keeps it through a halt and a full
  // release, and downloads nothing.
  const size_t files = up.count("/wps/app.js");
  for (auto [sequence, share] : {std::pair{5, 0}, std::pair{6, 100}}) {
    publishRelease(release("v2", sequence, share), {&signer});
    auto [kept, keptErr] = sync(*shim);
    ASSERT_FALSE(keptErr) << keptErr.text();
    EXPECT_EQ(kept.status, SyncStatus::upToDate) << share;
    EXPECT_EQ(kept.message, "") << share;
    EXPECT_EQ(shim->active().first, "v2");
  }
  EXPECT_EQ(up.count("/wps/app.js"), files);
  EXPECT_EQ(test::readAll(at("release-sequence")), "6\n");
}

TEST_F(RolloutCheck, AnEarlyDesktopTakesEveryShareAndForceNeverJumps) {
  // A manifest without signatures is followed the same way.
  publishRelease(release("v1", 1, 100));
  {
    auto shim = newShim();
    ASSERT_FALSE(sync(*shim).second);
  }
  publishRelease(release("v2", 2, 0));

  {
    // A forced re-download asked for meanwhile keeps the active version.
    auto shim = newShim();
    auto [forced, err] = sync(*shim, true);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(forced.status, SyncStatus::upToDate);
    EXPECT_TRUE(forced.force);
    EXPECT_EQ(forced.message, notYetMessage("v2", 0));
    EXPECT_EQ(shim->active().first, "v1");
    EXPECT_EQ(test::readAll(fs::join({versionDir("v1"), "app.js"})), "js of v1");
  }

  auto early = std::make_unique<Shim>(base(), cache, &logger, test::noCooldowns(), nullptr,
                                      ReleaseTrust{{}, "kavinorwps", "stable", true});
  auto [result, err] = sync(*early);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.status, SyncStatus::updated);
  EXPECT_EQ(early->active().first, "v2");
}

}  // namespace
}  // namespace pw
