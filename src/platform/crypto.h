#ifndef PW_PLATFORM_CRYPTO_H_
#define PW_PLATFORM_CRYPTO_H_

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

// SHA-256 and ECDSA P-256 with SHA-256, done by the platform's library: CNG
// (bcrypt.dll) on Windows, OpenSSL's libcrypto on Linux. Neither is loaded
// before the first call that needs it, so starting the service costs
// nothing; a library that cannot be loaded makes every call fail with an
// error that says so.
//
// Keys are read and written as the standard PEM files that `openssl` and
// key vaults use: "PUBLIC KEY" (SubjectPublicKeyInfo) and "PRIVATE KEY"
// (unencrypted PKCS#8). Signatures are the DER form that
// `openssl dgst -sha256 -sign` writes.
//
// Every object may be used from several threads at once, except a Sha256.
namespace pw::crypto {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<unsigned char, kSha256Size>;

// A SHA-256 over bytes given piece by piece. A failure of the library is
// kept and reported by finish(); update() then does nothing.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of all bytes given. The object is spent afterwards: further
  // calls fail.
  std::pair<Sha256Digest, Error> finish();

  class Engine;  // the platform library's state

 private:
  std::unique_ptr<Engine> engine_;
  Error err_;
};

// The SHA-256 of `bytes` in one call.
std::pair<Sha256Digest, Error> sha256(std::string_view bytes);

// `n` bytes from the platform's random source, the one its keys come from.
std::pair<std::string, Error> randomBytes(size_t n);

// Returned by PublicKey::verify() when the signature is not the key's
// signature of the message (also when it is not a well-formed signature).
extern const Error errBadSignature;

class KeyEngine;  // the platform library's form of a key

// An ECDSA P-256 public key.
class PublicKey {
 public:
  // No key: verify() fails.
  PublicKey() = default;
  // Reads the one "PUBLIC KEY" block in `pem`.
  static std::pair<PublicKey, Error> fromPem(std::string_view pem);

  // The key's SubjectPublicKeyInfo in DER, the same bytes for the same key
  // on every platform.
  const std::string& der() const { return der_; }
  std::string pem() const;

  // No error when `signature` is this key's signature of `message`;
  // errBadSignature when it is not; another error when the library failed.
  Error verify(std::string_view message, std::string_view signature) const;

 private:
  friend class PrivateKey;
  PublicKey(std::string der, std::shared_ptr<const KeyEngine> engine) : der_(std::move(der)), engine_(std::move(engine)) {}

  std::string der_;
  std::shared_ptr<const KeyEngine> engine_;
};

// An ECDSA P-256 private key with its public half.
class PrivateKey {
 public:
  // No key: sign() fails.
  PrivateKey() = default;
  // A new key from the platform's random source.
  static std::pair<PrivateKey, Error> generate();
  // Reads the one "PRIVATE KEY" block in `pem`. A key whose halves do not
  // belong together is refused.
  static std::pair<PrivateKey, Error> fromPem(std::string_view pem);

  // The unencrypted PKCS#8 "PRIVATE KEY" block, in the layout `openssl`
  // writes.
  std::string pem() const;
  const PublicKey& publicKey() const { return public_; }

  // The DER signature of SHA-256(message).
  std::pair<std::string, Error> sign(std::string_view message) const;

 private:
  PrivateKey(std::string pkcs8, PublicKey pub, std::shared_ptr<const KeyEngine> engine)
      : pkcs8_(std::move(pkcs8)), public_(std::move(pub)), engine_(std::move(engine)) {}
  static std::pair<PrivateKey, Error> fromParts(std::string point, std::string scalar);

  std::string pkcs8_;
  PublicKey public_;
  std::shared_ptr<const KeyEngine> engine_;
};

}  // namespace pw::crypto

#endif  // PW_PLATFORM_CRYPTO_H_
