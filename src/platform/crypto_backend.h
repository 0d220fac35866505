#ifndef PW_PLATFORM_CRYPTO_BACKEND_H_
#define PW_PLATFORM_CRYPTO_BACKEND_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/crypto.h"
#include "platform/crypto_der.h"

// What each platform's library provides under crypto.h:
// crypto_backend_openssl.cpp on Linux, crypto_backend_win32.cpp on Windows.
// The encodings are done above it, the same way everywhere; signatures
// cross this line as r || s.
namespace pw::crypto {

class Sha256::Engine {
 public:
  virtual ~Engine() = default;
  virtual Error update(std::string_view bytes) = 0;
  virtual Error finish(Sha256Digest& digest) = 0;
};

class KeyEngine {
 public:
  virtual ~KeyEngine() = default;
  // errBadSignature when `raw` (r || s) is not the key's signature of
  // SHA-256(message).
  virtual Error verify(std::string_view message, std::string_view raw) const = 0;
  // r || s for SHA-256(message); only for a key made with its scalar.
  virtual std::pair<std::string, Error> sign(std::string_view message) const = 0;
};

namespace detail {

std::pair<std::unique_ptr<Sha256::Engine>, Error> newSha256Engine();
// A public key when `key.scalar` is empty, else a private one.
std::pair<std::shared_ptr<const KeyEngine>, Error> importKey(const RawKey& key);
std::pair<RawKey, Error> generateKey();
Error fillRandom(std::string& bytes);

}  // namespace detail
}  // namespace pw::crypto

#endif  // PW_PLATFORM_CRYPTO_BACKEND_H_
