// The real program killed (SIGKILL; TerminateProcess on Windows) at random
// moments of a download and switch, without any crash point: a second line
// of defence behind the crash test. After each kill a restart with the
// upstream down serves the old or the new copy, complete, and a healthy check
// then switches to the new one and leaves no leftover.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "main/switch_fixture.h"

namespace pw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 10;
constexpr auto kBudget = 20s;  // no round starts past this

std::vector<std::string> manyPaths() {
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) paths.push_back("/js/part" + std::to_string(i) + ".js");
  return paths;
}

class SwitchKillTest : public test::SwitchFixture {};

TEST_F(SwitchKillTest, KilledAtRandomMomentsLosesNothing) {
  const test::VersionCopy oldCopy = test::copyOf("A", "1.0.0", manyPaths());
  const test::VersionCopy newCopy = test::copyOf("B", "2.0.0", manyPaths());
  offer(newCopy);

  // How long a whole start and switch takes here: the kills fall within it.
  install(oldCopy);
  Clock::duration whole;
  {
    const Clock::time_point start = Clock::now();
    test::BackgroundProcess p(serveArgs());
    ASSERT_TRUE(p.waitForStderr("缓存已切换到版本 2.0.0", 30s)) << p.stderrText();
    whole = Clock::now() - start;
  }

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int64_t> moment(0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
  const Clock::time_point giveUp = Clock::now() + kBudget;
  int sawOld = 0;
  int sawNew = 0;
  for (int round = 0; round < kRounds && Clock::now() < giveUp; ++round) {
    const auto delay = std::chrono::microseconds(moment(random));
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay.count()) + " us");
    install(oldCopy);
    down = false;
    {
      test::BackgroundProcess p(serveArgs());
      // Not a wait for an event: the moment of the kill is what is tested.
      std::this_thread::sleep_for(delay);
      p.stop();
    }

    down = true;
    test::BackgroundProcess restarted(serveArgs());
    ASSERT_TRUE(test::waitForHealth(port)) << restarted.stderrText();
    std::optional<test::VersionCopy> served = servedCopy({oldCopy, newCopy});
    ASSERT_TRUE(served);
    (served->label == oldCopy.label ? sawOld : sawNew)++;

    down = false;
    const std::string status = syncOnce();
    EXPECT_TRUE(status == "updated" || status == "up_to_date") << status;
    std::optional<test::VersionCopy> after = servedCopy({newCopy});
    ASSERT_TRUE(after);
    expectNoLeftovers(newCopy);
  }
  std::printf("kills: %d left the old copy, %d the new one (whole switch %lld ms)\n", sawOld, sawNew,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(whole).count()));
}

}  // namespace
}  // namespace pw
