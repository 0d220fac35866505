// The program ended at every crash point of a version switch, as a kill or a
// power cut would end it: after a restart with the upstream down it serves
// the old or the new copy, complete and byte for byte, never a mixture and
// never nothing; a healthy check then succeeds and leaves no leftover.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "main/switch_fixture.h"
#include "support/crash_run.h"

namespace pw {
namespace {

using test::CrashTarget;
using test::VersionCopy;

const std::vector<std::string> kPaths = {"/index.html", "/js/app.js", "/css/deep/site.css"};

enum class Switch { update, forcedRedownload };
void PrintTo(Switch s, std::ostream* os) { *os << (s == Switch::update ? "update" : "forced re-download"); }

// The crash targets of one kind of switch are shared out over a few test
// cases, so that they run side by side and each stays short under Wine.
constexpr int kShares = 4;

// Plain releases, or releases signed by a key that the service trusts (their
// manifest staged and their sequence number recorded on the way).
enum class Releases { plain, signedByTrustedKey };
void PrintTo(Releases r, std::ostream* os) { *os << (r == Releases::plain ? "plain" : "signed"); }

class SwitchCrashTest : public test::SwitchFixture,
                        public ::testing::WithParamInterface<std::tuple<Switch, Releases, int>> {
 protected:
  void SetUp() override {
    test::SwitchFixture::SetUp();
    if (std::get<1>(GetParam()) == Releases::signedByTrustedKey) signReleases();
  }

  const VersionCopy oldCopy = test::copyOf("A", "1.0.0", kPaths);
  const VersionCopy newCopy = newCopyOf(oldCopy);

  // An update brings a new name; a forced re-download new bytes under the
  // same name, so that the two copies can be told apart. Some files stay as
  // they were, for a download to take over. Under a trusted key new bytes
  // under the same name would be a new release, taken by the start-up
  // check: a forced re-download there fetches the signed release again.
  VersionCopy newCopyOf(const VersionCopy& old) const {
    auto withFileOfOld = [&](VersionCopy copy, const std::string& path) {
      copy.files[path] = old.files.at(path);
      return copy;
    };
    if (std::get<0>(GetParam()) == Switch::update) {
      return withFileOfOld(test::copyOf("B", "2.0.0", {"/index.html", "/new.js"}, 2), "/js/app.js");
    }
    if (std::get<1>(GetParam()) == Releases::signedByTrustedKey) {
      VersionCopy again = old;
      again.label = "A again";
      return again;
    }
    return withFileOfOld(test::copyOf("A'", "1.0.0", {"/index.html", "/css/deep/site.css"}, 2), "/js/app.js");
  }

  // Runs the switch with `options`: an update is the start-up check's, a
  // re-download is asked for once the service answers.
  test::ProcessResult runSwitch(const test::ProcessOptions& options) {
    test::BackgroundProcess p(serveArgs(), options);
    if (std::get<0>(GetParam()) == Switch::forcedRedownload) {
      EXPECT_TRUE(test::waitForHealth(port)) << p.stderrText();
      syncOnce("/__sync?force=1");
    }
    std::optional<test::ProcessResult> ended = p.waitExit(std::chrono::seconds(60));
    if (!ended) return p.stop();  // never reached its crash point
    return *ended;
  }

  std::vector<CrashTarget> targets() {
    install(oldCopy);
    offer(newCopy);
    test::TempDir traceDir;
    const std::string trace = traceDir.sub("trace.txt");
    test::ProcessOptions options = test::traced(trace);
    {
      test::BackgroundProcess p(serveArgs(), options);
      EXPECT_TRUE(test::waitForHealth(port)) << p.stderrText();
      // The start-up check or this one makes the switch.
      const bool update = std::get<0>(GetParam()) == Switch::update;
      const std::string status = syncOnce(update ? "/__sync" : "/__sync?force=1");
      EXPECT_TRUE(update ? status == "up_to_date" || status == "updated" : status == "re_downloaded") << status;
    }
    expectNoLeftovers(newCopy);
    return test::crashTargets(test::readTrace(trace));
  }
};

TEST_P(SwitchCrashTest, OldOrNewCompleteAfterACrashAtEveryPoint) {
  const std::vector<CrashTarget> all = targets();
  ASSERT_GE(all.size(), 10u) << "the switch passes too few crash points";
  for (size_t i = static_cast<size_t>(std::get<2>(GetParam())); i < all.size(); i += kShares) {
    const CrashTarget& t = all[i];
    SCOPED_TRACE(t.name + " #" + std::to_string(t.passes) + " " + t.detail);
    install(oldCopy);
    down = false;
    test::ProcessResult crashed = runSwitch(test::armedAt(t));
    ASSERT_EQ(crashed.exitCode, test::kCrashExitCode) << crashed.err;

    down = true;
    test::BackgroundProcess restarted(serveArgs());
    ASSERT_TRUE(test::waitForHealth(port)) << restarted.stderrText();
    std::optional<VersionCopy> served = servedCopy({oldCopy, newCopy});
    ASSERT_TRUE(served);

    down = false;
    const std::string status = syncOnce();
    EXPECT_TRUE(status == "updated" || status == "up_to_date") << status;
    std::optional<VersionCopy> after = servedCopy({newCopy, oldCopy});
    ASSERT_TRUE(after);
    if (std::get<0>(GetParam()) == Switch::update) {
      EXPECT_EQ(after->label, newCopy.label);
    }
    expectNoLeftovers(*after);
  }
}

std::string shareName(const ::testing::TestParamInfo<std::tuple<Switch, Releases, int>>& info) {
  return std::string(std::get<0>(info.param) == Switch::update ? "Update" : "ForcedRedownload") +
         (std::get<1>(info.param) == Releases::plain ? "" : "Signed") + "Share" + std::to_string(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Switches, SwitchCrashTest,
                         ::testing::Combine(::testing::Values(Switch::update, Switch::forcedRedownload),
                                            ::testing::Values(Releases::plain, Releases::signedByTrustedKey),
                                            ::testing::Range(0, kShares)),
                         shareName);

// The start-up recovery itself ended at each of its steps: the next start
// still finds a complete copy and serves it.
class RecoveryCrashTest : public test::SwitchFixture {};

TEST_F(RecoveryCrashTest, RecoveryEndedAtEachStepStillRecovers) {
  const VersionCopy oldCopy = test::copyOf("A", "1.0.0", kPaths);
  const VersionCopy newCopy = test::copyOf("A'", "1.0.0", kPaths);
  install(oldCopy);
  offer(newCopy);
  {
    test::BackgroundProcess p(serveArgs(), test::armedAt({"swap.moved-aside", 0, ""}));
    ASSERT_TRUE(test::waitForHealth(port)) << p.stderrText();
    syncOnce("/__sync?force=1");
    std::optional<test::ProcessResult> ended = p.waitExit(std::chrono::seconds(60));
    ASSERT_TRUE(ended && ended->exitCode == test::kCrashExitCode);
  }
  // An on-demand store made the name again between the two renames.
  test::writeAll(cache.sub("versions/1.0.0/index.html"), "stray");

  down = true;
  for (const char* step : {"recovery.cleared", "recovery.restored"}) {
    SCOPED_TRACE(step);
    test::ProcessResult r = test::runProgram(serveArgs(), test::armedAt({step, 0, ""}));
    ASSERT_EQ(r.exitCode, test::kCrashExitCode) << r.err;
  }
  test::BackgroundProcess restarted(serveArgs());
  ASSERT_TRUE(test::waitForHealth(port)) << restarted.stderrText();
  std::optional<VersionCopy> served = servedCopy({newCopy, oldCopy});
  ASSERT_TRUE(served);
  EXPECT_EQ(served->label, newCopy.label) << "the staged copy is the newer one";
  down = false;
  EXPECT_EQ(syncOnce(), "up_to_date");
  expectNoLeftovers(newCopy);
}

}  // namespace
}  // namespace pw
