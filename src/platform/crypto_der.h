#ifndef PW_PLATFORM_CRYPTO_DER_H_
#define PW_PLATFORM_CRYPTO_DER_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

// The standard encodings of ECDSA P-256 keys and signatures, read and
// written the same way on every platform: PEM armour, SubjectPublicKeyInfo,
// PKCS#8 and the DER signature. Encoding only; the arithmetic is the
// platform library's. Internal to the platform layer and its tests.
namespace pw::crypto::detail {

inline constexpr size_t kPointSize = 65;   // 04 || X || Y
inline constexpr size_t kScalarSize = 32;  // the private scalar, big-endian
inline constexpr size_t kRawSignatureSize = 64;  // r || s, each 32 bytes

// A P-256 key in its parts: the public point, uncompressed, and for a
// private key its scalar (empty for a public key).
struct RawKey {
  std::string point;
  std::string scalar;
};

// The DER bytes inside the one PEM block labelled `label` ("PUBLIC KEY",
// "PRIVATE KEY"). Text before and after the block is allowed, as key tools
// write comments there; the body is canonical Base64 in lines of any length.
std::pair<std::string, Error> pemBody(std::string_view text, std::string_view label);
// A PEM block: the label's BEGIN line, Base64 in lines of 64, the END line,
// each ended by a line feed.
std::string pemArmor(std::string_view label, std::string_view der);

// A SubjectPublicKeyInfo of id-ecPublicKey on prime256v1 with an
// uncompressed point. DER is canonical, so there is exactly one encoding.
std::pair<RawKey, Error> readSpki(std::string_view der);
std::string writeSpki(std::string_view point);

// An unencrypted PKCS#8 PrivateKeyInfo of id-ecPublicKey on prime256v1
// whose ECPrivateKey holds the 32-byte scalar, optionally the curve again,
// and the public point (required: the platform libraries need both halves).
std::pair<RawKey, Error> readPkcs8(std::string_view der);
// The form the `openssl` command writes: the curve named once, in the
// algorithm, and the public point included.
std::string writePkcs8(const RawKey& key);

// The DER signature SEQUENCE { INTEGER r, INTEGER s } as r || s, each left
// padded to 32 bytes. Only canonical DER with 0 < r, s < 2^256 is read.
std::optional<std::string> signatureToRaw(std::string_view der);
std::string signatureToDer(std::string_view raw);

}  // namespace pw::crypto::detail

#endif  // PW_PLATFORM_CRYPTO_DER_H_
