// Interchange with the `openssl` command line, the tool publishers and key
// vaults script around: its keys and signatures work here, and ours there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pw::crypto {
namespace {

class CryptoOpensslCliTest : public ::testing::Test {
 protected:
  // Runs `openssl ARGS` in the test's directory; its standard output.
  std::string openssl(const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.program = "/usr/bin/openssl";
    options.workDir = dir_.path();
    test::ProcessResult r = test::runProgram(args, options);
    EXPECT_EQ(r.exitCode, 0) << "openssl " << args[0] << ": " << r.err;
    return r.out;
  }

  std::string file(const std::string& name) const { return dir_.sub(name); }

  test::TempDir dir_;
};

TEST_F(CryptoOpensslCliTest, OpensslKeysSignHereAndOpensslVerifies) {
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "k.key"});
  openssl({"pkey", "-in", "k.key", "-pubout", "-out", "k.pub"});
  auto [key, err] = PrivateKey::fromPem(test::readAll(file("k.key")));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(key.publicKey().pem(), test::readAll(file("k.pub")));

  const std::string message = "{\"files\":[]}\n";
  auto [sig, signErr] = key.sign(message);
  ASSERT_FALSE(signErr) << signErr.text();
  test::writeAll(file("msg"), message);
  test::writeAll(file("msg.sig"), sig);
  EXPECT_EQ(openssl({"dgst", "-sha256", "-verify", "k.pub", "-signature", "msg.sig", "msg"}), "Verified OK\n");
}

TEST_F(CryptoOpensslCliTest, OurKeysSignInOpensslAndVerifyHere) {
  auto [key, err] = PrivateKey::generate();
  ASSERT_FALSE(err) << err.text();
  test::writeAll(file("ours.key"), key.pem());
  // The files are what openssl itself would write for this key.
  EXPECT_EQ(openssl({"pkey", "-in", "ours.key"}), key.pem());
  EXPECT_EQ(openssl({"pkey", "-in", "ours.key", "-pubout"}), key.publicKey().pem());

  const std::string message(100000, 'x');
  test::writeAll(file("msg"), message);
  openssl({"dgst", "-sha256", "-sign", "ours.key", "-out", "msg.sig", "msg"});
  EXPECT_FALSE(key.publicKey().verify(message, test::readAll(file("msg.sig"))));
  EXPECT_TRUE(key.publicKey().verify(message + "y", test::readAll(file("msg.sig"))).is(errBadSignature));
}

}  // namespace
}  // namespace pw::crypto
