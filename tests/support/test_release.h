#ifndef PW_TESTS_SUPPORT_TEST_RELEASE_H_
#define PW_TESTS_SUPPORT_TEST_RELEASE_H_

// A publisher in tests: a signing key of its own and the release documents
// it makes for a set of files, as `release` would write them.
//
//   pw::test::TestSigner signer;
//   pw::test::TestRelease r{.version = "v2", .sequence = 3, .files = {{"app.js", "x"}}};
//   std::string manifest = r.manifest();
//   std::string sig = pw::test::signaturesOf(manifest, {&signer});

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "cache/release_manifest.h"
#include "platform/crypto.h"

namespace pw::test {

class TestSigner {
 public:
  TestSigner();  // a new key; the test fails when none can be made
  const crypto::PrivateKey& key() const { return key_; }
  std::string publicPem() const { return key_.publicKey().pem(); }
  const std::string& id() const { return id_; }

 private:
  crypto::PrivateKey key_;
  std::string id_;
};

struct TestRelease {
  std::string version;
  uint64_t sequence = 1;
  std::map<std::string, std::string> files{};  // path without the leading "/" -> bytes
  std::string app = "kavinorwps";
  std::string channel = "stable";
  int rollout = kFullRollout;  // the share offered, in percent

  ReleaseManifest describe() const;
  // release.json's bytes.
  std::string manifest() const { return writeReleaseManifest(describe()); }
};

// release.json.sig for `manifest`, one signature by each of `signers`.
std::string signaturesOf(std::string_view manifest, std::initializer_list<const TestSigner*> signers);

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_TEST_RELEASE_H_
