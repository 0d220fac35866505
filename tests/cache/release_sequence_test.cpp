// The sequence number that keeps a trusting cache from being taken back to
// an older release: recorded once a release is the active one, and still
// in force when the record was lost or the release came before the key was
// trusted.
#include <gtest/gtest.h>

#include <string>

#include "cache/layout.h"
#include "cache/shim.h"
#include "cache/sync_fixture.h"
#include "support/test_release.h"

namespace pw {
namespace {

using test::TestRelease;
using test::TestSigner;

class ReleaseSequence : public test::SyncFixture {
 protected:
  static TestRelease releaseOf(const std::string& version, uint64_t sequence) {
    return TestRelease{.version = version, .sequence = sequence, .files = {{"app.js", version + "();"}}};
  }
  std::pair<SyncResult, Error> sync(Shim& shim) { return test::syncNow(shim, Context::background(), false); }

  TestSigner signer;
};

TEST_F(ReleaseSequence, ARecordLostAfterTheSwitchStillRefusesAnOlderRelease) {
  auto shim = newTrustingShim({&signer});
  publishRelease(releaseOf("v5", 5), {&signer});
  ASSERT_FALSE(sync(*shim).second);
  EXPECT_EQ(test::readAll(at("release-sequence")), "5\n");
  // The client was off while 6 came out; it takes 7.
  publishRelease(releaseOf("v7", 7), {&signer});
  ASSERT_FALSE(sync(*shim).second);
  EXPECT_TRUE(test::exists(Layout::signaturesOf(versionDir("v7"))));

  // A run ended between the switch and the record: the record says 5.
  test::writeAll(at("release-sequence"), "5\n");
  shim = newTrustingShim({&signer});
  publishRelease(releaseOf("v6", 6), {&signer});  // genuine, but older than the active one
  auto [result, err] = sync(*shim);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("release.json 的序号 6 低于本机已切换到的 7"), std::string::npos) << err.text();
  EXPECT_EQ(shim->active().first, "v7");

  // The active release itself is no step back, and counts from now on.
  publishRelease(releaseOf("v7", 7), {&signer});
  auto [same, sameErr] = sync(*shim);
  ASSERT_FALSE(sameErr) << sameErr.text();
  EXPECT_EQ(same.status, SyncStatus::upToDate);
  EXPECT_EQ(test::readAll(at("release-sequence")), "7\n");
}

// A cache filled before the key was trusted: what it holds is taken over
// once the signed release lists the same bytes, and from then on older
// releases are refused.
TEST_F(ReleaseSequence, ATrustedKeyAddedLaterTakesTheCacheOverByItsBytes) {
  {
    auto plain = newShim();
    publishRelease(releaseOf("v3", 3));  // no signature yet
    ASSERT_FALSE(sync(*plain).second);
  }
  EXPECT_FALSE(test::exists(at("release-sequence")));
  const size_t fileRequests = up.count("/wps/app.js");

  auto shim = newTrustingShim({&signer});
  publishRelease(releaseOf("v3", 3), {&signer});
  auto [result, err] = sync(*shim);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.status, SyncStatus::upToDate);
  EXPECT_EQ(up.count("/wps/app.js"), fileRequests);
  EXPECT_EQ(test::readAll(at("release-sequence")), "3\n");

  publishRelease(releaseOf("v2", 2), {&signer});
  EXPECT_TRUE(sync(*shim).second);
  EXPECT_EQ(shim->active().first, "v3");
}

}  // namespace
}  // namespace pw
