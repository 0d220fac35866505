/*
 * Builds signed release documents from in-memory files: a signer makes its key and derives the id
 * from the public half, a release is described file by file, and the manifest's bytes are then
 * signed.
 */
#include "support/test_release.h"

#include <gtest/gtest.h>

#include <vector>

#include "cache/release_signatures.h"

namespace pw::test {

TestSigner::TestSigner() {
  auto [key, err] = crypto::PrivateKey::generate();
  EXPECT_FALSE(err) << err.text();
  key_ = std::move(key);
  auto [id, idErr] = releaseKeyId(key_.publicKey());
  EXPECT_FALSE(idErr) << idErr.text();
  id_ = std::move(id);
}

ReleaseManifest TestRelease::describe() const {
  ReleaseManifest m;
  m.app = app;
  m.channel = channel;
  m.version = version;
  m.sequence = sequence;
  m.rollout = rollout;
  m.created = releaseTime(1767225600);  // 2026-01-01
  // The map iterates in path order, so equal contents give the same file order however they were
  // added.
  for (const auto& [path, bytes] : files) {
    auto [digest, err] = crypto::sha256(bytes);
    EXPECT_FALSE(err) << err.text();
    m.files.push_back(ReleaseFile{path, bytes.size(), digest});
  }
  return m;
}

std::string signaturesOf(std::string_view manifest, std::initializer_list<const TestSigner*> signers) {
  std::vector<ReleaseSignature> signatures;
  // Each signature covers the manifest bytes exactly as passed, so those same bytes must be
  // published.
  for (const TestSigner* s : signers) {
    auto [sig, err] = s->key().sign(manifest);
    EXPECT_FALSE(err) << err.text();
    signatures.push_back(ReleaseSignature{s->id(), std::string(kEcdsaP256Sha256), std::move(sig)});
  }
  return writeReleaseSignatures(signatures);
}

}  // namespace pw::test
