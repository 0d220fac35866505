/*
 * Exercises release signatures from key to verdict: key ids, the JSON that holds the entries, the
 * messages for malformed files, and the check of a manifest against trusted keys. Fixed vectors
 * pin results that another program produced, while the rotation and refusal tests generate fresh
 * keys, so no particular id may be assumed there. Entries made by signedBy() go through
 * writeReleaseSignatures() into file bytes, and verifyRelease() takes the manifest, those bytes
 * and the trusted keys. An Error that converts to false means accepted, which is why the successes
 * stand in EXPECT_FALSE.
 */
#include "cache/release_signatures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "cache/upstream_docs.h"
#include "platform/crypto_vectors.h"

namespace pw {
namespace {

namespace v = test::vectors;

// What `openssl pkey -pubin -outform DER | openssl dgst -sha256` prints for
// the two public keys of the vectors.
constexpr std::string_view kIdA = "68cab79cc63c45e60190688d3dc8988330ffb21de46fe062735fb23154c20390";
constexpr std::string_view kIdB = "3a8834e7b40be7ef7fbb302a2d5696ac11cfdc528997674a3332c8de94637378";

// EXPECT and not ASSERT, here and in the helpers below: gtest's fatal assertions only compile in
// functions that return void. After a failure the helper still returns what it got.
TrustedKey trusted(std::string_view pem) {
  auto [key, err] = trustedKeyFromPem(pem);
  EXPECT_FALSE(err) << err.text();
  return key;
}

crypto::PrivateKey newKey() {
  auto [key, err] = crypto::PrivateKey::generate();
  EXPECT_FALSE(err) << err.text();
  return key;
}

// The signature covers exactly the bytes of `manifest`, under the id of the key's public half.
// Signing bytes other than those verified later gives a broken entry with a genuine id.
ReleaseSignature signedBy(const crypto::PrivateKey& key, std::string_view manifest) {
  auto [id, idErr] = releaseKeyId(key.publicKey());
  EXPECT_FALSE(idErr);
  auto [sig, err] = key.sign(manifest);
  EXPECT_FALSE(err);
  return {id, std::string(kEcdsaP256Sha256), sig};
}

// Takes the route through PEM text, so this id comes from trustedKeyFromPem(), while signedBy()
// gets its id from releaseKeyId() on the key object.
TrustedKey trustedOf(const crypto::PrivateKey& key) { return trusted(key.publicKey().pem()); }

TEST(ReleaseSignaturesTest, KeyIdsAreTheDigestOfTheKeysDer) {
  EXPECT_EQ(trusted(v::kPublicA).id, kIdA);
  EXPECT_EQ(trusted(v::kPublicB).id, kIdB);
}

TEST(ReleaseSignaturesTest, WritesAndReadsBack) {
  // The second entry names an algorithm other than the one used elsewhere here and has 3309 bytes
  // of signature: reading must hand both through unchanged, since judging the algorithm is left to
  // verifyRelease().
  std::vector<ReleaseSignature> sigs = {{std::string(kIdA), std::string(kEcdsaP256Sha256), *base64Decode(v::kSignatureByA)},
                                        {std::string(kIdB), "ml-dsa-65", std::string(3309, '\x5A')}};
  const std::string bytes = writeReleaseSignatures(sigs);
  // Pins the layout byte for byte, with indent, member order and final newline. The explicit
  // length 2 keeps the zero byte, which a plain C string would drop; two bytes give four Base64
  // characters, the last one padding.
  EXPECT_EQ(writeReleaseSignatures({{std::string(kIdB), std::string(kEcdsaP256Sha256), std::string("\x30\x00", 2)}}),
            "{\n"
            "    \"format\": \"quillfen-pagewick-signatures-1\",\n"
            "    \"signatures\": [\n"
            "        {\n"
            "            \"key_id\": \"" + std::string(kIdB) + "\",\n"
            "            \"algorithm\": \"ecdsa-p256-sha256\",\n"
            "            \"signature\": \"MAA=\"\n"
            "        }\n"
            "    ]\n"
            "}\n");
  auto [read, err] = readReleaseSignatures(bytes);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(read.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read[i].keyId, sigs[i].keyId);
    EXPECT_EQ(read[i].algorithm, sigs[i].algorithm);
    EXPECT_EQ(read[i].signature, sigs[i].signature);
  }
}

TEST(ReleaseSignaturesTest, RefusesMalformedFiles) {
  // Pasted together by hand and not with the writer, so the cases can hold entries that are not
  // even objects.
  auto doc = [](std::string_view entries) {
    return "{\"format\":\"quillfen-pagewick-signatures-1\",\"signatures\":[" + std::string(entries) + "]}";
  };
  // Inserts its arguments without escaping or checking, so each case can spoil one member and
  // leave the others valid.
  auto entry = [](std::string_view id, std::string_view alg, std::string_view sig) {
    return "{\"key_id\":\"" + std::string(id) + "\",\"algorithm\":\"" + std::string(alg) + "\",\"signature\":\"" +
           std::string(sig) + "\"}";
  };
  const std::string good = entry(kIdA, kEcdsaP256Sha256, v::kSignatureByA);
  // Seventeen entries with distinct ids, so that the limit of 16 is what refuses them and not the
  // rule against two signatures by one key. Entries 0 to 15 end in "00" to "0f"; entry 16 starts
  // the last digit again and ends in "10".
  std::string seventeen;
  for (int i = 0; i < 17; ++i) {
    std::string id(64, '0');
    id[63] = "0123456789abcdef"[i % 16];
    id[62] = i < 16 ? '0' : '1';
    seventeen += (i ? "," : "") + entry(id, kEcdsaP256Sha256, v::kSignatureByA);
  }
  // `reason` is a piece of the expected message, so a file refused on other grounds than the
  // intended ones fails its case.
  struct Case {
    std::string doc;
    std::string reason;
  } cases[] = {
      {"", "JSON 不完整"},
      {std::string(kSignaturesDoc.sizeLimit + 1, ' '), "release.json.sig 超过 65536 字节的上限"},
      {"{\"format\":\"quillfen-pagewick-signatures-2\"}", "未知格式"},
      {"{\"format\":\"quillfen-pagewick-signatures-1\"}", "缺少成员 \"signatures\""},
      {doc(good) + " {}", "多余内容"},
      {"{\"format\":\"quillfen-pagewick-signatures-1\",\"signatures\":[],\"note\":\"\"}", "未知成员 \"note\""},
      {doc("1"), "signatures[0]：应为对象"},
      {doc(entry(std::string(kIdA).substr(1), kEcdsaP256Sha256, v::kSignatureByA)), "key_id 应为 64 位小写十六进制数"},
      {doc(entry("68CAB79CC63C45E60190688D3DC8988330FFB21DE46FE062735FB23154C20390", kEcdsaP256Sha256, v::kSignatureByA)),
       "key_id 应为"},
      {doc(entry(kIdA, "", v::kSignatureByA)), "algorithm 为空"},
      {doc(entry(kIdA, kEcdsaP256Sha256, "")), "signature 应为非空的 Base64"},
      {doc(entry(kIdA, kEcdsaP256Sha256, "MEQC IH7v")), "signature 应为非空的 Base64"},
      {doc(good + "," + good), "的签名出现了不止一次"},
      {doc(seventeen), "成员 \"signatures\" 超过 16 项"},
      {doc("{\"key_id\":\"" + std::string(kIdA) + "\",\"algorithm\":\"x\",\"signature\":\"AA==\",\"signature\":\"AA==\"}"),
       "出现了不止一次"},
  };
  for (const auto& c : cases) {
    auto [sigs, err] = readReleaseSignatures(c.doc);
    ASSERT_TRUE(err) << c.doc;
    EXPECT_NE(err.text().find(c.reason), std::string::npos) << c.doc << "\n  gave: " << err.text();
  }
}

// The signature was not made by PrivateKey::sign(), so an error that signing and verifying had in
// common would show here, though not in the tests built on signedBy().
TEST(ReleaseSignaturesTest, VerifiesTheSignatureOpensslMade) {
  std::vector<ReleaseSignature> sigs = {{std::string(kIdA), std::string(kEcdsaP256Sha256), *base64Decode(v::kSignatureByA)}};
  EXPECT_FALSE(verifyRelease(v::kSignedMessage, writeReleaseSignatures(sigs), {trusted(v::kPublicA)}));
}

// Key rotation: a release signed by the old and the new key is accepted by
// clients that trust either; clients that trust only one refuse releases
// signed only by the other.
TEST(ReleaseSignaturesTest, EitherTrustedKeySufficesDuringRotation) {
  const crypto::PrivateKey oldKey = newKey(), newer = newKey();
  const std::string manifest = "release bytes\n";
  const std::string both = writeReleaseSignatures({signedBy(oldKey, manifest), signedBy(newer, manifest)});
  const std::string onlyNew = writeReleaseSignatures({signedBy(newer, manifest)});
  for (const auto& trust : {std::vector<TrustedKey>{trustedOf(oldKey)}, std::vector<TrustedKey>{trustedOf(newer)},
                            std::vector<TrustedKey>{trustedOf(oldKey), trustedOf(newer)}}) {
    EXPECT_FALSE(verifyRelease(manifest, both, trust));
  }
  EXPECT_FALSE(verifyRelease(manifest, onlyNew, {trustedOf(oldKey), trustedOf(newer)}));
  // The signature is genuine, but none of the trusted keys made it: that is an unknown key, not a
  // bad signature.
  EXPECT_TRUE(verifyRelease(manifest, onlyNew, {trustedOf(oldKey)}).is(errUnknownReleaseKey));
}

TEST(ReleaseSignaturesTest, RefusesWithTheReason) {
  const crypto::PrivateKey key = newKey(), stranger = newKey();
  const std::string manifest = "release bytes\n";
  const TrustedKey trust = trustedOf(key);
  ReleaseSignature mine = signedBy(key, manifest);
  ReleaseSignature theirs = signedBy(stranger, manifest);
  // Keeps the key id and the signature bytes of `mine` and changes the algorithm's name alone, so
  // nothing else can cause the refusal.
  ReleaseSignature otherAlgorithm = mine;
  otherAlgorithm.algorithm = "ecdsa-p384-sha384";

  struct Case {
    const char* what;
    std::string manifest, file;
    // An empty Error means that the case has no kind to compare, only a text; the unreadable file
    // uses it.
    Error want;
    std::string text;
  } cases[] = {
      {"manifest altered", "release bytes!\n", writeReleaseSignatures({mine}), errBadReleaseSignature, trust.id},
      {"signed by an unknown key", manifest, writeReleaseSignatures({theirs}), errUnknownReleaseKey, theirs.keyId},
      {"no signature", manifest, writeReleaseSignatures({}), errNoReleaseSignature, "没有签名"},
      {"only an algorithm not checked", manifest, writeReleaseSignatures({otherAlgorithm}), errUnknownReleaseKey,
       trust.id},
      {"unreadable file", manifest, "{", Error(), "解析 release.json.sig：JSON 不完整"},
  };
  for (const auto& c : cases) {
    Error err = verifyRelease(c.manifest, c.file, {trust});
    ASSERT_TRUE(err) << c.what;
    if (c.want) {
      EXPECT_TRUE(err.is(c.want)) << c.what << ": " << err.text();
    }
    EXPECT_NE(err.text().find(c.text), std::string::npos) << c.what << ": " << err.text();
  }
}

TEST(ReleaseSignaturesTest, AGoodSignatureOutweighsABrokenOne) {
  const crypto::PrivateKey a = newKey(), b = newKey();
  const std::string manifest = "release bytes\n";
  // A trusted key's entry that does not fit the manifest, placed first in the list below:
  // verification must go on past it to reach the good signature by `b`.
  ReleaseSignature broken = signedBy(a, "other bytes");
  EXPECT_FALSE(verifyRelease(manifest, writeReleaseSignatures({broken, signedBy(b, manifest)}), {trustedOf(a), trustedOf(b)}));
}

}  // namespace
}  // namespace pw
