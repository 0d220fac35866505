// The `openssl` commands the publishing guide gives for making and checking release
// signatures by hand, read from that page and run as written against what
// keygen and release make.
#include <gtest/gtest.h>

#include <string>

#include "cache/release_signatures.h"
#include "main/publisher_commands.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

// The guide's commands, read from it: the indented block after the
// heading "By hand, with openssl", in its four groups (make a key pair,
// its key id, sign by hand, check by hand).
struct ReadmeCommands {
  std::string makeKeys, keyId, signByHand, checkByHand;
};

ReadmeCommands readmeCommands() {
  const std::string readme = test::readAll(std::string(PW_SOURCE_DIR) + "/docs/publishing.md");
  size_t at = readme.find("## By hand, with openssl");
  EXPECT_NE(at, std::string::npos);
  std::vector<std::string> groups(1);
  bool inBlock = false;
  for (size_t end; at != std::string::npos && (end = readme.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = readme.substr(at, end - at);
    if (line.starts_with("    ")) {
      inBlock = true;
      groups.back() += line.substr(4) + "\n";
    } else if (inBlock && line.empty()) {
      groups.emplace_back();
    } else if (inBlock) {
      break;
    }
  }
  if (groups.back().empty()) groups.pop_back();
  EXPECT_EQ(groups.size(), 4u);
  groups.resize(4);
  return {groups[0], groups[1], groups[2], groups[3]};
}

class PublisherOpensslTest : public ::testing::Test {
 protected:
  test::ProcessResult shell(const std::string& script, const std::string& where = "") {
    test::ProcessOptions options;
    options.program = "/bin/sh";
    options.workDir = where.empty() ? dir_.path() : dir_.sub(where);
    return test::runProgram({"-e", "-c", script}, options);
  }

  // Publishes a one-file add-in from the folder "site"; the shell's
  // commands run there, the keys lie one level up.
  void publish(const std::vector<std::string>& keyArgs) {
    test::writeAll(dir_.sub("site/index.html"), "<!doctype html>");
    std::vector<std::string> args = {"-dir", dir_.sub("site"), "-version", "3.1"};
    args.insert(args.end(), keyArgs.begin(), keyArgs.end());
    CommandStreams quiet{[](std::string_view) {}, [](std::string_view) {}};
    ASSERT_FALSE(cmdRelease(args, quiet));
  }

  test::TempDir dir_;
};

TEST_F(PublisherOpensslTest, KeysMadeByOpensslSignReleasesThatOpensslChecks) {
  const ReadmeCommands readme = readmeCommands();
  ASSERT_EQ(shell(readme.makeKeys).exitCode, 0);
  auto other = crypto::PrivateKey::generate().first;
  test::writeAll(dir_.sub("other.key"), other.pem());
  publish({"-key", dir_.sub("other.key"), "-key", dir_.sub("signer.key")});
  test::ProcessResult r = shell("cp ../signer.pub ../signer.key .\n" + readme.keyId + readme.checkByHand, "site");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Verified OK\n");
}

TEST_F(PublisherOpensslTest, SignaturesMadeByHandAreAcceptedWithTheKeyIdOpensslPrints) {
  const ReadmeCommands readme = readmeCommands();
  CommandStreams quiet{[](std::string_view) {}, [](std::string_view) {}};
  ASSERT_FALSE(cmdKeygen({"-out", dir_.sub("signer")}, quiet));
  publish({"-key", dir_.sub("signer.key")});
  test::ProcessResult r =
      shell("cp ../signer.pub ../signer.key .\n" + readme.keyId + readme.signByHand + "echo \"$id\"", "site");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto [trusted, err] = trustedKeyFromPem(test::readAll(dir_.sub("signer.pub")));
  ASSERT_FALSE(err);
  EXPECT_EQ(r.out, trusted.id + "\n");
  EXPECT_FALSE(verifyRelease(test::readAll(dir_.sub("site/release.json")),
                             test::readAll(dir_.sub("site/release.json.sig")), {trusted}));
}

}  // namespace
}  // namespace pw
