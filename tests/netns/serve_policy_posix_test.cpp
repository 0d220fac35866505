// The machine-wide policy file outside Windows, as an administrator sets it:
// the program started with one upstream on its command line serves the
// policy's. netns-run gives the namespace an /etc of its own (an overlay),
// so the file written here never reaches the machine's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "netns/proxy_checks.h"
#include "platform/policy.h"
#include "support/loopback_http.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

// The policy file for the test's run, removed on every way out.
class PolicyFileForTest {
 public:
  explicit PolicyFileForTest(const std::string& json) { test::writeAll(path_, json); }
  ~PolicyFileForTest() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  PolicyFileForTest(const PolicyFileForTest&) = delete;
  PolicyFileForTest& operator=(const PolicyFileForTest&) = delete;

 private:
  std::string path_{kPolicyFilePath};
};

TEST(ServePolicyTest, TheMachinesPolicyFileBeatsTheCommandLine) {
  ASSERT_TRUE(test::inPrivateNetwork());
  const char* privateEtc = std::getenv("PW_NETNS_PRIVATE_ETC");
  if (!privateEtc || std::string(privateEtc) != "1") {
    GTEST_SKIP() << "netns-run could not give the namespace a private /etc (an overlay mount)";
  }
  const int port = test::freePort();
  ASSERT_NE(port, 0);
  const std::string flagUpstream = "http://" + test::deadHostPort() + "/flag";
  const std::string policyUpstream = "http://" + test::deadHostPort() + "/policy";
  PolicyFileForTest policy(R"({"Upstream": ")" + policyUpstream + R"("})");
  test::TempDir cache;

  test::BackgroundProcess serve(
      {"serve", "-port", std::to_string(port), "-upstream", flagUpstream, "-cache", cache.path(), "-log", ""});
  ASSERT_TRUE(serve.started());
  ASSERT_TRUE(serve.waitForStderr(" 监听 :" + std::to_string(port))) << serve.stderrText();
  EXPECT_NE(serve.stderrText().find("采用策略 Upstream = " + policyUpstream + "（" + std::string(kPolicyFilePath) + "）"),
            std::string::npos)
      << serve.stderrText();
  test::WireResponse health = test::httpGet(port, "/__health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("\"upstream\":\"" + policyUpstream + "\""), std::string::npos) << health.body;
}

}  // namespace
}  // namespace pw
