// The one decision of a version check: from what version.json named, the
// active version and the release offered, what the check does.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "cache/active_version.h"
#include "cache/check_plan.h"
#include "cache/layout.h"
#include "cache/sync_outcome.h"
#include "platform/fs.h"
#include "support/temp_dir.h"
#include "support/test_release.h"

namespace pw {
namespace {

using Kind = CheckPlan::Kind;
using test::TestRelease;

// What the upstream offers beside version.json.
enum class Offered {
  nothing,      // no release.json
  sameFiles,    // the active release's files under a higher sequence number
  otherFiles,   // other files under the active version's name
  nextVersion,  // "v2"
};

struct PlanCase {
  const char* name;
  bool trusted;          // a key is trusted; the active version came signed
  const char* active;    // the active version, "" for "live"
  bool complete;         // its directory has the marker
  bool repairDue;        // a listed file of it was found missing
  const char* named;     // what version.json names
  bool unchanged;        // version.json was answered 304
  bool force;
  Offered offer;
  Kind want;
  bool wantDocs;         // the release documents were fetched
  bool unrecorded;       // the active version has no record of its files (an earlier build's)
  bool wantRecordOnDisk;  // the plan records the active files on disk should its download fail
};

class CheckPlanTest : public ::testing::Test {
 protected:
  static TestRelease releaseOf(const std::string& version, uint64_t sequence, const std::string& body) {
    return TestRelease{.version = version, .sequence = sequence, .files = {{"app.js", body}}};
  }

  // The active version as the case has it, served from a directory here.
  std::shared_ptr<ServedContent> activeOf(const PlanCase& c) {
    const std::string dir = root.sub(std::string(c.name) + "/" + (*c.active ? c.active : "live"));
    test::writeAll(fs::join({dir, "app.js"}), "one");
    if (c.complete) test::writeAll(fs::join({dir, ".complete"}), "ok\n");
    auto files = std::make_shared<const VersionFiles>();
    if (*c.active && !c.unrecorded) {
      files = std::make_shared<const VersionFiles>(std::vector<ListedFile>{{"/app.js", "", ""}}, std::nullopt);
    }
    if (c.trusted && *c.active && !c.unrecorded) {
      const std::string manifest = releaseOf(c.active, 1, "one").manifest();
      auto [read, err] = readReleaseManifest(manifest);
      EXPECT_FALSE(err) << err.text();
      files = std::make_shared<const VersionFiles>(std::vector<ListedFile>{{"/app.js", "", ""}},
                                                   Release{read, manifest, test::signaturesOf(manifest, {&signer})});
    }
    auto content = std::make_shared<ServedContent>(c.active, dir, files, HitIndex::Limits());
    content->repairDue = c.repairDue;
    return content;
  }

  ReleaseDocs docsOf(const PlanCase& c) const {
    std::optional<TestRelease> offered;
    if (c.offer == Offered::sameFiles) offered = releaseOf(c.named, 2, "one");
    if (c.offer == Offered::otherFiles) offered = releaseOf(c.named, 2, "two");
    if (c.offer == Offered::nextVersion) offered = releaseOf("v2", 2, "two");
    if (!offered) return ReleaseDocs{FetchResult{.status = 404}, FetchResult{.status = 404}};
    const std::string manifest = offered->manifest();
    return ReleaseDocs{FetchResult{.status = 200, .body = manifest},
                       FetchResult{.status = 200, .body = test::signaturesOf(manifest, {&signer})}};
  }

  ReleaseTrust trustOf(const PlanCase& c) const {
    ReleaseTrust trust{{}, "kavinorwps", "stable"};
    if (c.trusted) trust.keys.push_back(TrustedKey{signer.id(), signer.key().publicKey()});
    return trust;
  }

  // The plan for the case; `fetched` counts the fetches of the release
  // documents.
  std::pair<CheckPlan, Error> planFor(const PlanCase& c, int& fetched) {
    const Layout layout(root.sub(c.name));
    const std::shared_ptr<ServedContent> active = activeOf(c);
    const ReleaseTrust trust = trustOf(c);
    const std::string named = c.named;
    return planCheck(CheckFacts{.named = named,
                                .unchanged = c.unchanged,
                                .force = c.force,
                                .active = *active,
                                .trust = trust,
                                .layout = layout,
                                .releaseDocs = [&] {
                                  ++fetched;
                                  return docsOf(c);
                                }});
  }

  test::TempDir root;
  test::TestSigner signer;
};

TEST_F(CheckPlanTest, EachCaseGetsItsKind) {
  const PlanCase cases[] = {
      {"plain, whole, no record", false, "v1", true, false, "v1", false, false, Offered::nothing, Kind::recordFiles,
       true, true, false},
      {"unsigned manifest, whole, no record", false, "v1", true, false, "v1", false, false, Offered::sameFiles,
       Kind::recordFiles, true, true, false},
      {"trusted, version.json unchanged, no record", true, "v1", true, false, "v1", true, false, Offered::sameFiles,
       Kind::recordFiles, true, true, false},
      {"plain, another version, no record", false, "v1", true, false, "v2", false, false, Offered::nothing,
       Kind::newRelease, true, true, true},
      {"plain, another version, no record, no marker", false, "v1", false, false, "v2", false, false, Offered::nothing,
       Kind::newRelease, true, true, false},
      {"plain, whole", false, "v1", true, false, "v1", false, false, Offered::nothing, Kind::upToDate, false, false, false},
      {"plain, forced", false, "v1", true, false, "v1", false, true, Offered::nothing, Kind::reDownload, true, false, false},
      {"plain, another version", false, "v1", true, false, "v2", false, false, Offered::nothing, Kind::newRelease, true, false, false},
      {"plain, another version, forced", false, "v1", true, false, "v2", false, true, Offered::nothing,
       Kind::newRelease, true, false, false},
      {"plain, from live", false, "", true, false, "v1", false, false, Offered::nothing, Kind::newRelease, true, false, false},
      {"plain, marker missing", false, "v1", false, false, "v1", false, false, Offered::nothing, Kind::repair, true, false, false},
      {"plain, a file missing", false, "v1", true, true, "v1", false, false, Offered::nothing, Kind::repair, true, false, false},
      {"unsigned manifest, whole", false, "v1", true, false, "v1", false, false, Offered::otherFiles, Kind::upToDate,
       false, false, false},
      {"unsigned manifest, next version", false, "v1", true, false, "v2", false, false, Offered::nextVersion,
       Kind::newRelease, true, false, false},
      {"trusted, version.json unchanged", true, "v1", true, false, "v1", true, false, Offered::sameFiles,
       Kind::upToDate, false, false, false},
      {"trusted, same files anew", true, "v1", true, false, "v1", false, false, Offered::sameFiles, Kind::sameRelease,
       true, false, false},
      {"trusted, same files anew, a file missing", true, "v1", true, true, "v1", false, false, Offered::sameFiles,
       Kind::repair, true, false, false},
      {"trusted, other files under the same name", true, "v1", true, false, "v1", false, false, Offered::otherFiles,
       Kind::newRelease, true, false, false},
      {"trusted, same files, forced", true, "v1", true, false, "v1", false, true, Offered::sameFiles, Kind::reDownload,
       true, false, false},
      {"trusted, next version", true, "v1", true, false, "v2", false, false, Offered::nextVersion, Kind::newRelease,
       true, false, false},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    int fetched = 0;
    auto [plan, err] = planFor(c, fetched);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(plan.kind, c.want);
    EXPECT_EQ(fetched, c.wantDocs ? 1 : 0);
    EXPECT_EQ(plan.version, c.named);
    EXPECT_EQ(plan.afresh, c.force);
    EXPECT_EQ(plan.recordOnDiskIfFailed, c.wantRecordOnDisk);
    // A release offered and needed is the one the plan follows.
    const bool wantRelease = c.wantDocs && c.offer != Offered::nothing;
    ASSERT_EQ(plan.release.has_value(), wantRelease);
    if (wantRelease) {
      EXPECT_EQ(plan.release->manifest.version, c.named);
      EXPECT_EQ(plan.release->trusted(), c.trusted);
    }
  }
}

TEST_F(CheckPlanTest, ARefusedReleaseEndsTheCheck) {
  // A trusted key takes only a signed manifest: none offered is a refusal.
  const PlanCase c{"trusted, no manifest", true, "v1", true, false, "v2", false, false, Offered::nothing, Kind::upToDate,
               true, false, false};
  int fetched = 0;
  auto [plan, err] = planFor(c, fetched);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(errUpstream)) << err.text();
  EXPECT_EQ(err.text(), "上游不可用: release.json 状态 404");
}

}  // namespace
}  // namespace pw
