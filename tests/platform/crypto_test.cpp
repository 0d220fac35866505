// The platform crypto: SHA-256 against published vectors, ECDSA P-256
// against keys and a signature made by `openssl`, and the key files and
// signatures it must refuse. The same tests run on the platform library of
// each build (libcrypto on Linux, CNG under Wine).
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "platform/crypto_der.h"
#include "platform/crypto_vectors.h"

namespace pw::crypto {
namespace {

namespace v = test::vectors;

std::string hexOf(const Sha256Digest& d) {
  return hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string signatureByA() { return *base64Decode(v::kSignatureByA); }

PublicKey publicKey(std::string_view pem) {
  auto [key, err] = PublicKey::fromPem(pem);
  EXPECT_FALSE(err) << err.text();
  return key;
}

PrivateKey privateKey(std::string_view pem) {
  auto [key, err] = PrivateKey::fromPem(pem);
  EXPECT_FALSE(err) << err.text();
  return key;
}

TEST(CryptoSha256Test, PublishedVectorsWholeAndInPieces) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto [whole, err] = sha256(c.input);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(hexOf(whole), c.want);
    // Pieces of uneven sizes, across the 64-byte blocks, give the same digest.
    Sha256 h;
    for (size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 % 1031 + 1) {
      h.update(std::string_view(c.input).substr(at, step));
    }
    auto [pieces, pieceErr] = h.finish();
    ASSERT_FALSE(pieceErr) << pieceErr.text();
    EXPECT_EQ(hexOf(pieces), c.want) << c.input.size() << " bytes in pieces";
  }
}

TEST(CryptoSha256Test, FinishedHashRefusesToFinishAgain) {
  Sha256 h;
  h.update("abc");
  EXPECT_FALSE(h.finish().second);
  h.update("more");
  EXPECT_TRUE(h.finish().second);
}

TEST(CryptoKeyTest, VerifiesTheSignatureOpensslMade) {
  PublicKey a = publicKey(v::kPublicA);
  EXPECT_FALSE(a.verify(v::kSignedMessage, signatureByA()));

  std::string altered(v::kSignedMessage);
  altered[12] = '5';  // 1.4.0 -> 1.5.0
  EXPECT_TRUE(a.verify(altered, signatureByA()).is(errBadSignature));
  EXPECT_TRUE(publicKey(v::kPublicB).verify(v::kSignedMessage, signatureByA()).is(errBadSignature));

  std::string flipped = signatureByA();
  flipped[10] ^= 0x01;  // a bit of r
  EXPECT_TRUE(a.verify(v::kSignedMessage, flipped).is(errBadSignature));
}

TEST(CryptoKeyTest, KeysReadFromOpensslFilesWriteTheSameFiles) {
  EXPECT_EQ(publicKey(v::kPublicA).pem(), v::kPublicA);
  PrivateKey a = privateKey(v::kKeyA);
  EXPECT_EQ(a.pem(), v::kKeyA);
  EXPECT_EQ(a.publicKey().pem(), v::kPublicA);
  // The older layout, with the curve named twice, is the same key.
  EXPECT_EQ(privateKey(v::kKeyAWithCurve).pem(), v::kKeyA);
}

TEST(CryptoKeyTest, SignaturesOfAGeneratedKeyVerifyAfterARoundTripThroughPem) {
  auto [made, err] = PrivateKey::generate();
  ASSERT_FALSE(err) << err.text();
  auto [sig, signErr] = made.sign("release.json bytes");
  ASSERT_FALSE(signErr) << signErr.text();

  PrivateKey reread = privateKey(made.pem());
  PublicKey pub = publicKey(made.publicKey().pem());
  EXPECT_EQ(reread.publicKey().der(), made.publicKey().der());
  EXPECT_FALSE(pub.verify("release.json bytes", sig));
  EXPECT_TRUE(pub.verify("release.json byte", sig).is(errBadSignature));
  EXPECT_TRUE(publicKey(v::kPublicA).verify("release.json bytes", sig).is(errBadSignature));

  // ECDSA signs with a fresh random number each time: two signatures of
  // the same bytes differ and both verify.
  auto [again, againErr] = reread.sign("release.json bytes");
  ASSERT_FALSE(againErr);
  EXPECT_NE(again, sig);
  EXPECT_FALSE(pub.verify("release.json bytes", again));

  auto [other, otherErr] = PrivateKey::generate();
  ASSERT_FALSE(otherErr);
  EXPECT_NE(other.publicKey().der(), made.publicKey().der());
}

TEST(CryptoKeyTest, RefusesKeyFilesOfOtherKindsWithAReason) {
  struct Case {
    const char* what;
    std::string pem;
    bool isPrivate;
    std::string reason;  // a part of the error's text
  } cases[] = {
      {"empty file", "", false, "找不到 PEM 块"},
      {"private key as public", std::string(v::kKeyA), false, "BEGIN PUBLIC KEY"},
      {"public key as private", std::string(v::kPublicA), true, "BEGIN PRIVATE KEY"},
      {"two public keys", std::string(v::kPublicA) + std::string(v::kPublicB), false, "不止一次"},
      {"no end line", std::string(v::kPublicA.substr(0, 100)), false, "没有结束行"},
      {"broken Base64", "-----BEGIN PUBLIC KEY-----\nMFkw*\n-----END PUBLIC KEY-----\n", false, "Base64"},
      {"RSA", std::string(v::kPublicRsa), false, "P-256"},
      {"P-384", std::string(v::kPublicP384), false, "P-256"},
      {"compressed point", std::string(v::kPublicACompressed), false, "未压缩"},
      {"encrypted", std::string(v::kKeyAEncrypted), true, "已加密"},
      {"SEC1", std::string(v::kKeyASec1), true, "openssl pkcs8 -topk8 -nocrypt"},
      {"no public point", std::string(v::kKeyANoPublic), true, "缺少公钥"},
      {"halves of two keys", std::string(v::kMismatchedKey), true, "不配对"},
  };
  for (const auto& c : cases) {
    Error err = c.isPrivate ? PrivateKey::fromPem(c.pem).second : PublicKey::fromPem(c.pem).second;
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.text().find(c.reason), std::string::npos) << c.what << ": " << err.text();
  }
}

// A public key whose point is not on the curve can be made to "verify"
// forged signatures with some libraries; here it is refused when read, or
// at the latest no signature verifies with it.
TEST(CryptoKeyTest, APointOffTheCurveNeverVerifies) {
  std::string der = publicKey(v::kPublicA).der();
  der.back() ^= 0x01;  // the last bit of Y
  auto [bad, err] = PublicKey::fromPem(detail::pemArmor("PUBLIC KEY", der));
  if (err) {
    SUCCEED() << "refused when read: " << err.text();
    return;
  }
  EXPECT_TRUE(bad.verify(v::kSignedMessage, signatureByA()).is(errBadSignature));
}

TEST(CryptoKeyTest, PemAroundOtherTextAndWithWindowsLineEnds) {
  std::string pem = "Bag Attributes\r\n    friendlyName: release\r\n";
  for (char c : v::kPublicA) {
    if (c == '\n') pem += '\r';
    pem += c;
  }
  pem += "trailing words\n";
  EXPECT_EQ(publicKey(pem).der(), publicKey(v::kPublicA).der());
}

// Signatures that are not canonical DER are refused even where the numbers
// inside would verify: each signature has exactly one accepted form.
TEST(CryptoKeyTest, RefusesSignaturesThatAreNotCanonicalDer) {
  PublicKey a = publicKey(v::kPublicA);
  const std::string der = signatureByA();
  auto raw = detail::signatureToRaw(der);
  ASSERT_TRUE(raw);
  const std::string r = der.substr(4, static_cast<unsigned char>(der[3]));
  const std::string sElem = der.substr(4 + r.size());

  struct Case {
    const char* what;
    std::string sig;
  } cases[] = {
      {"empty", ""},
      {"raw r || s", *raw},
      {"trailing byte", der + '\0'},
      {"long-form length", "\x30\x81" + der.substr(1)},
      {"r with a needless zero", std::string("\x30") + static_cast<char>(der[1] + 1) + "\x02" +
                                     static_cast<char>(r.size() + 1) + '\0' + r + sElem},
      {"cut short", der.substr(0, der.size() - 1)},
      {"r of zero", std::string("\x30\x06\x02\x01\x00\x02\x01\x01", 8)},
      {"r of 2^256 - 1", std::string("\x30\x26\x02\x21\x00", 5) + std::string(32, '\xFF') + "\x02\x01\x01"},
      {"negative s", std::string("\x30\x06\x02\x01\x01\x02\x01\x80", 8)},
  };
  for (const auto& c : cases) EXPECT_TRUE(a.verify(v::kSignedMessage, c.sig).is(errBadSignature)) << c.what;
}

TEST(CryptoDerTest, SignatureFormsConvertBothWays) {
  const std::string der = signatureByA();
  auto raw = detail::signatureToRaw(der);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), detail::kRawSignatureSize);
  EXPECT_EQ(detail::signatureToDer(*raw), der);
  // Short and high-bit numbers: leading zeros dropped, a zero added before a high bit.
  std::string small(31, '\0');
  small += '\x05';
  std::string high(32, '\x80');
  EXPECT_EQ(detail::signatureToDer(small + high),
            std::string("\x30\x26\x02\x01\x05\x02\x21\x00", 8) + high);
  EXPECT_EQ(detail::signatureToRaw(detail::signatureToDer(small + high)), small + high);
}

TEST(CryptoKeyTest, DefaultKeysRefuseToWork) {
  EXPECT_TRUE(PublicKey().verify("x", signatureByA()));
  EXPECT_FALSE(PublicKey().verify("x", signatureByA()).is(errBadSignature));
  EXPECT_TRUE(PrivateKey().sign("x").second);
}

// Download workers hash and check side by side, the first of them loading
// the library while the others already ask for it.
TEST(CryptoConcurrencyTest, FirstUseFromManyThreadsAtOnce) {
  auto [key, keyErr] = PublicKey::fromPem(v::kPublicA);
  ASSERT_FALSE(keyErr);
  const std::string sig = signatureByA();
  std::latch start(8);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 50; ++i) {
        Sha256 h;
        h.update(std::string(1000 + t, 'a'));
        if (h.finish().second) failures.fetch_add(1);
        if (key.verify(v::kSignedMessage, sig)) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace pw::crypto
