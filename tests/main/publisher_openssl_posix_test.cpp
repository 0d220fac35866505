// The `openssl` commands the README gives for making and checking release
// signatures by hand, run as written against what keygen and release make.
#include <gtest/gtest.h>

#include <string>

#include "cache/release_signatures.h"
#include "main/publisher_commands.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

// The README's commands, word for word.
constexpr const char* kMakeKeys =
    "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out signer.key\n"
    "openssl pkey -in signer.key -pubout -out signer.pub\n";
constexpr const char* kKeyId =
    "id=$(openssl pkey -pubin -in signer.pub -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1)\n";
constexpr const char* kSignByHand =
    "sig=$(openssl dgst -sha256 -sign signer.key release.json | openssl base64 -A)\n"
    "printf '{\"format\":\"quillfen-pagewick-signatures-1\",\"signatures\":[{\"key_id\":\"%s\","
    "\"algorithm\":\"ecdsa-p256-sha256\",\"signature\":\"%s\"}]}\\n' \"$id\" \"$sig\" > release.json.sig\n";
constexpr const char* kCheckByHand =
    "grep -A2 \"\\\"key_id\\\": \\\"$id\\\"\" release.json.sig | sed -n 's/.*\"signature\": \"\\(.*\\)\"/\\1/p' "
    "| openssl base64 -d -A > release.json.der\n"
    "openssl dgst -sha256 -verify signer.pub -signature release.json.der release.json\n";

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
  ASSERT_EQ(shell(kMakeKeys).exitCode, 0);
  auto other = crypto::PrivateKey::generate().first;
  test::writeAll(dir_.sub("other.key"), other.pem());
  publish({"-key", dir_.sub("other.key"), "-key", dir_.sub("signer.key")});
  test::ProcessResult r = shell(std::string("cp ../signer.pub ../signer.key .\n") + kKeyId + kCheckByHand, "site");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Verified OK\n");
}

TEST_F(PublisherOpensslTest, SignaturesMadeByHandAreAcceptedWithTheKeyIdOpensslPrints) {
  CommandStreams quiet{[](std::string_view) {}, [](std::string_view) {}};
  ASSERT_FALSE(cmdKeygen({"-out", dir_.sub("signer")}, quiet));
  publish({"-key", dir_.sub("signer.key")});
  test::ProcessResult r =
      shell(std::string("cp ../signer.pub ../signer.key .\n") + kKeyId + kSignByHand + "echo \"$id\"", "site");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto [trusted, err] = trustedKeyFromPem(test::readAll(dir_.sub("signer.pub")));
  ASSERT_FALSE(err);
  EXPECT_EQ(r.out, trusted.id + "\n");
  EXPECT_FALSE(verifyRelease(test::readAll(dir_.sub("site/release.json")),
                             test::readAll(dir_.sub("site/release.json.sig")), {trusted}));
}

}  // namespace
}  // namespace pw
