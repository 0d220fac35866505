#ifndef PW_CACHE_RELEASE_SIGNATURES_H_
#define PW_CACHE_RELEASE_SIGNATURES_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/crypto.h"

// "release.json.sig": signatures of the exact bytes of "release.json", one
// per key, so that a release can be signed by an old and a new key while
// keys are rotated.
//
//   {
//       "format": "quillfen-pagewick-signatures-1",
//       "signatures": [
//           {
//               "key_id": "3f1c...64 hexadecimal digits",
//               "algorithm": "ecdsa-p256-sha256",
//               "signature": "MEUCIQ...Base64 of the DER signature"
//           }
//       ]
//   }
//
// The key id is the SHA-256 of the key's SubjectPublicKeyInfo in DER, in
// lower-case hexadecimal: what `openssl pkey -pubin -outform DER | openssl
// dgst -sha256` prints. The signature is what `openssl dgst -sha256 -sign`
// writes. A signature of another algorithm is read but not checked, so that
// a later algorithm can sign beside this one.
namespace pw {

inline constexpr std::string_view kSignaturesFormat = "quillfen-pagewick-signatures-1";
inline constexpr std::string_view kEcdsaP256Sha256 = "ecdsa-p256-sha256";
// More would only make a client check more before it refuses.
inline constexpr size_t kMaxReleaseSignatures = 16;

struct ReleaseSignature {
  std::string keyId;      // 64 lower-case hexadecimal digits
  std::string algorithm;  // kEcdsaP256Sha256, or another that is not checked
  std::string signature;  // the signature's bytes
};

// Reads release.json.sig (kSignaturesDoc, upstream_docs.h): at most its
// size limit and kMaxReleaseSignatures signatures, each key id once, every
// member as above (none missing, none other).
std::pair<std::vector<ReleaseSignature>, Error> readReleaseSignatures(std::string_view bytes);
std::string writeReleaseSignatures(const std::vector<ReleaseSignature>& signatures);

// A key that a client trusts, with its id.
struct TrustedKey {
  std::string id;
  crypto::PublicKey key;
};

// The key id of `key`.
std::pair<std::string, Error> releaseKeyId(const crypto::PublicKey& key);
// A trusted key from the text of a public key file ("PUBLIC KEY" PEM).
std::pair<TrustedKey, Error> trustedKeyFromPem(std::string_view pem);

// The reasons verifyRelease() refuses, for "is" tests.
extern const Error errNoReleaseSignature;   // the file holds no signature
extern const Error errUnknownReleaseKey;    // none by a trusted key
extern const Error errBadReleaseSignature;  // by a trusted key, but wrong

// Accepts when one signature in `signatureFile` by a key in `trusted` is a
// valid signature of `manifest`. Otherwise the error says why: the file is
// unreadable, it holds no signature, no signature is by a trusted key (the
// ids are named), or those by trusted keys do not match.
Error verifyRelease(std::string_view manifest, std::string_view signatureFile, const std::vector<TrustedKey>& trusted);

}  // namespace pw

#endif  // PW_CACHE_RELEASE_SIGNATURES_H_
