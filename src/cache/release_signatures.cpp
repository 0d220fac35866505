/*
 * Parses, writes and checks the signature list that goes with a release manifest.
 * readReleaseSignatures() passes a SignaturesDocument to release_json::readDocument(), and its
 * overrides collect the entries. verifyRelease() starts from that list and matches key ids against
 * the trusted keys as plain strings, so both sides must use the same lower-case spelling.
 */
#include "cache/release_signatures.h"

#include "base/base64.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "cache/release_json_fields.h"
#include "cache/upstream_docs.h"

namespace pw {

const Error errNoReleaseSignature = newError("release.json.sig 中没有签名");
const Error errUnknownReleaseKey = newError("release.json 没有受信任密钥的签名");
const Error errBadReleaseSignature = newError("release.json 的签名无效");

namespace {

using release_json::Fields;

// Upper-case digits are refused because ids are compared as strings: one key spelled "3F1C..." and
// "3f1c..." would pass the duplicate test as two.
bool isKeyId(std::string_view s) {
  if (s.size() != 2 * crypto::kSha256Size) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::pair<ReleaseSignature, Error> readSignature(Fields& f) {
  auto [keyId, keyErr] = f.string("key_id");
  if (keyErr) return {{}, keyErr};
  if (!isKeyId(keyId)) return {{}, f.fail("key_id 应为 64 位小写十六进制数")};
  auto [algorithm, algErr] = f.string("algorithm");
  if (algErr) return {{}, algErr};
  if (algorithm.empty()) return {{}, f.fail("algorithm 为空")};
  auto [text, sigErr] = f.string("signature");
  if (sigErr) return {{}, sigErr};
  std::optional<std::string> bytes = base64Decode(text);
  // Decoded here, so ReleaseSignature holds the raw bytes that verify() takes;
  // writeReleaseSignatures() encodes them again.
  if (!bytes || bytes->empty()) return {{}, f.fail("signature 应为非空的 Base64")};
  if (Error e = f.unknownMember()) return {{}, e};
  return {ReleaseSignature{std::move(keyId), std::move(algorithm), std::move(*bytes)}, Error()};
}

// release.json.sig as it streams past, each signature into the list.
class SignaturesDocument : public release_json::Document {
 public:
  SignaturesDocument() : Document({kSignaturesDoc, kSignaturesFormat, "signatures", kMaxReleaseSignatures}) {}

  std::vector<ReleaseSignature> signatures;

  Error element(Fields& f, size_t) override {
    auto [sig, err] = readSignature(f);
    if (err) return err;
    // Comparing with every earlier entry stays cheap under kMaxReleaseSignatures: the sixteenth
    // needs 15 comparisons.
    for (const ReleaseSignature& s : signatures) {
      if (s.keyId == sig.keyId) return errorf("密钥 %s 的签名出现了不止一次", sig.keyId);
    }
    signatures.push_back(std::move(sig));
    return Error();
  }

  Error top(Fields& f) override {
    if (Error e = f.list("signatures")) return e;
    return f.unknownMember();
  }
};

}  // namespace

std::pair<std::vector<ReleaseSignature>, Error> readReleaseSignatures(std::string_view bytes) {
  SignaturesDocument doc;
  if (Error err = release_json::readDocument(bytes, doc)) return {{}, err};
  return {std::move(doc.signatures), Error()};
}

// Checks nothing: a malformed or repeated key id is written as given, and only
// readReleaseSignatures() would refuse it.
std::string writeReleaseSignatures(const std::vector<ReleaseSignature>& signatures) {
  JsonWriter w;
  w.beginObject();
  w.member("format").string(kSignaturesFormat);
  w.member("signatures").beginArray();
  for (const ReleaseSignature& s : signatures) {
    w.beginObject();
    w.member("key_id").string(s.keyId);
    w.member("algorithm").string(s.algorithm);
    w.member("signature").string(base64Encode(s.signature));
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return documentText(w.str());
}

// The 32 digest bytes become 64 digits, the form isKeyId() demands.
std::pair<std::string, Error> releaseKeyId(const crypto::PublicKey& key) {
  auto [digest, err] = crypto::sha256(key.der());
  if (err) return {"", err};
  return {hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())), Error()};
}

std::pair<TrustedKey, Error> trustedKeyFromPem(std::string_view pem) {
  auto [key, err] = crypto::PublicKey::fromPem(pem);
  if (err) return {{}, err};
  auto [id, idErr] = releaseKeyId(key);
  if (idErr) return {{}, idErr};
  return {TrustedKey{std::move(id), std::move(key)}, Error()};
}

Error verifyRelease(std::string_view manifest, std::string_view signatureFile, const std::vector<TrustedKey>& trusted) {
  auto [signatures, err] = readReleaseSignatures(signatureFile);
  if (err) return errorf("解析 release.json.sig：%w", err);
  // Without this test an empty list would skip the loop and come out as errUnknownReleaseKey.
  if (signatures.empty()) return errNoReleaseSignature;

  std::vector<std::string> checked, others;
  for (const ReleaseSignature& s : signatures) {
    const TrustedKey* key = nullptr;
    for (const TrustedKey& t : trusted) {
      if (t.id == s.keyId) key = &t;
    }
    // A trusted key's signature under another algorithm lands here too, so on its own it ends in
    // errUnknownReleaseKey, not errBadReleaseSignature.
    if (!key || s.algorithm != kEcdsaP256Sha256) {
      others.push_back(s.keyId);
      continue;
    }
    Error bad = key->key.verify(manifest, s.signature);
    // One match is enough: if the old key's signature is wrong and the new key's is right, the
    // release is accepted, and later entries are not looked at.
    if (!bad) return Error();
    // A library failure is not the publisher's: it is reported as it is.
    if (!bad.is(crypto::errBadSignature)) return bad;
    checked.push_back(s.keyId);
  }
  // A wrong signature by a trusted key outranks unknown ones: with one of each, the error names
  // only the trusted key.
  if (!checked.empty()) return errorf("%w（密钥 %v）", errBadReleaseSignature, checked);
  return errorf("%w（签名的密钥 %v）", errUnknownReleaseKey, others);
}

}  // namespace pw
