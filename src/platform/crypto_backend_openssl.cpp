// The platform crypto on OpenSSL's libcrypto (3.x). The program does not
// link libcrypto: it opens it when the first hash or key needs it, so that
// starting the service does not load it.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>

#include "base/format.h"
#include "platform/crypto_backend.h"
#include "platform/shared_library_posix.h"

namespace pw::crypto {
namespace {

// The functions of libcrypto in use, filled once by loadLibcrypto().
struct Libcrypto {
  decltype(&::EVP_MD_fetch) md_fetch = nullptr;
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
  decltype(&::EVP_DigestSignInit) sign_init = nullptr;
  decltype(&::EVP_DigestSign) sign = nullptr;
  decltype(&::EVP_DigestVerifyInit) verify_init = nullptr;
  decltype(&::EVP_DigestVerify) verify = nullptr;
  decltype(&::d2i_PUBKEY) d2i_pubkey = nullptr;
  decltype(&::d2i_AutoPrivateKey) d2i_private = nullptr;
  decltype(&::EVP_PKEY_free) pkey_free = nullptr;
  decltype(&::EVP_PKEY_CTX_new_from_name) pkey_ctx_new = nullptr;
  decltype(&::EVP_PKEY_CTX_free) pkey_ctx_free = nullptr;
  decltype(&::EVP_PKEY_keygen_init) keygen_init = nullptr;
  decltype(&::EVP_PKEY_CTX_set_group_name) set_group_name = nullptr;
  decltype(&::EVP_PKEY_generate) generate = nullptr;
  decltype(&::EVP_PKEY2PKCS8) pkey_to_pkcs8 = nullptr;
  decltype(&::i2d_PKCS8_PRIV_KEY_INFO) i2d_pkcs8 = nullptr;
  decltype(&::PKCS8_PRIV_KEY_INFO_free) pkcs8_free = nullptr;
  decltype(&::RAND_bytes) rand_bytes = nullptr;
  decltype(&::ERR_get_error) err_get = nullptr;
  decltype(&::ERR_error_string_n) err_string = nullptr;
  decltype(&::ERR_clear_error) err_clear = nullptr;
  EVP_MD* sha256 = nullptr;  // fetched once, kept for the process's life
};
Libcrypto lib;  // written once, by loadLibcrypto()

// Opens libcrypto (the ABI of its headers, soname 3), once per process.
Error loadLibcrypto() {
  static pw::detail::LoadOnce load;
  return load.run([]() -> Error {
    pw::detail::SharedLibrary so;
    if (Error err = so.open("libcrypto.so.3", "libcrypto")) return err;
    Libcrypto l;
    so.find(l.md_fetch, "EVP_MD_fetch");
    so.find(l.md_ctx_new, "EVP_MD_CTX_new");
    so.find(l.md_ctx_free, "EVP_MD_CTX_free");
    so.find(l.digest_init, "EVP_DigestInit_ex");
    so.find(l.digest_update, "EVP_DigestUpdate");
    so.find(l.digest_final, "EVP_DigestFinal_ex");
    so.find(l.sign_init, "EVP_DigestSignInit");
    so.find(l.sign, "EVP_DigestSign");
    so.find(l.verify_init, "EVP_DigestVerifyInit");
    so.find(l.verify, "EVP_DigestVerify");
    so.find(l.d2i_pubkey, "d2i_PUBKEY");
    so.find(l.d2i_private, "d2i_AutoPrivateKey");
    so.find(l.pkey_free, "EVP_PKEY_free");
    so.find(l.pkey_ctx_new, "EVP_PKEY_CTX_new_from_name");
    so.find(l.pkey_ctx_free, "EVP_PKEY_CTX_free");
    so.find(l.keygen_init, "EVP_PKEY_keygen_init");
    so.find(l.set_group_name, "EVP_PKEY_CTX_set_group_name");
    so.find(l.generate, "EVP_PKEY_generate");
    so.find(l.pkey_to_pkcs8, "EVP_PKEY2PKCS8");
    so.find(l.i2d_pkcs8, "i2d_PKCS8_PRIV_KEY_INFO");
    so.find(l.pkcs8_free, "PKCS8_PRIV_KEY_INFO_free");
    so.find(l.rand_bytes, "RAND_bytes");
    so.find(l.err_get, "ERR_get_error");
    so.find(l.err_string, "ERR_error_string_n");
    so.find(l.err_clear, "ERR_clear_error");
    if (Error err = so.missing("libcrypto", "3.0")) return err;
    l.sha256 = l.md_fetch(nullptr, "SHA256", nullptr);
    if (!l.sha256) return newError("libcrypto offers no SHA-256");
    lib = l;
    return Error();
  });
}

// An error for a failed call: the call and libcrypto's first reason. The
// thread's error queue is emptied, so that a later call starts clean.
Error libraryError(const char* call) {
  unsigned long code = lib.err_get();
  std::string reason = "no reason given";
  if (code != 0) {
    char text[256];
    lib.err_string(code, text, sizeof text);
    reason = text;
  }
  lib.err_clear();
  return newError(format("libcrypto %s: %s", call, reason));
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { lib.md_ctx_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { lib.pkey_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

class OpensslSha256 final : public Sha256::Engine {
 public:
  explicit OpensslSha256(MdCtx ctx) : ctx_(std::move(ctx)) {}

  Error update(std::string_view bytes) override {
    if (lib.digest_update(ctx_.get(), bytes.data(), bytes.size()) != 1) return libraryError("EVP_DigestUpdate");
    return Error();
  }

  Error finish(Sha256Digest& digest) override {
    unsigned int size = 0;
    if (lib.digest_final(ctx_.get(), digest.data(), &size) != 1 || size != digest.size()) {
      return libraryError("EVP_DigestFinal_ex");
    }
    return Error();
  }

 private:
  MdCtx ctx_;
};

class OpensslKey final : public KeyEngine {
 public:
  explicit OpensslKey(Pkey key) : key_(std::move(key)) {}

  Error verify(std::string_view message, std::string_view raw) const override {
    MdCtx ctx(lib.md_ctx_new());
    if (!ctx || lib.verify_init(ctx.get(), nullptr, lib.sha256, nullptr, key_.get()) != 1) {
      return libraryError("EVP_DigestVerifyInit");
    }
    const std::string der = detail::signatureToDer(raw);
    int ok = lib.verify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                        reinterpret_cast<const unsigned char*>(message.data()), message.size());
    if (ok == 1) return Error();
    if (ok < 0) return libraryError("EVP_DigestVerify");
    lib.err_clear();  // a signature that does not match leaves reasons behind
    return errBadSignature;
  }

  std::pair<std::string, Error> sign(std::string_view message) const override {
    MdCtx ctx(lib.md_ctx_new());
    if (!ctx || lib.sign_init(ctx.get(), nullptr, lib.sha256, nullptr, key_.get()) != 1) {
      return {"", libraryError("EVP_DigestSignInit")};
    }
    unsigned char der[80];  // a P-256 signature takes at most 72 bytes
    size_t size = sizeof der;
    if (lib.sign(ctx.get(), der, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      return {"", libraryError("EVP_DigestSign")};
    }
    std::optional<std::string> raw = detail::signatureToRaw(std::string_view(reinterpret_cast<char*>(der), size));
    if (!raw) return {"", newError("libcrypto EVP_DigestSign: not a P-256 signature")};
    return {std::move(*raw), Error()};
  }

 private:
  Pkey key_;
};

}  // namespace

namespace detail {

std::pair<std::unique_ptr<Sha256::Engine>, Error> newSha256Engine() {
  if (Error err = loadLibcrypto()) return {nullptr, err};
  MdCtx ctx(lib.md_ctx_new());
  if (!ctx || lib.digest_init(ctx.get(), lib.sha256, nullptr) != 1) return {nullptr, libraryError("EVP_DigestInit_ex")};
  return {std::make_unique<OpensslSha256>(std::move(ctx)), Error()};
}

std::pair<std::shared_ptr<const KeyEngine>, Error> importKey(const RawKey& key) {
  if (Error err = loadLibcrypto()) return {nullptr, err};
  const bool isPrivate = !key.scalar.empty();
  const std::string der = isPrivate ? writePkcs8(key) : writeSpki(key.point);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Pkey pkey(isPrivate ? lib.d2i_private(nullptr, &p, static_cast<long>(der.size()))
                      : lib.d2i_pubkey(nullptr, &p, static_cast<long>(der.size())));
  if (!pkey) return {nullptr, libraryError(isPrivate ? "d2i_AutoPrivateKey" : "d2i_PUBKEY")};
  return {std::make_shared<OpensslKey>(std::move(pkey)), Error()};
}

std::pair<RawKey, Error> generateKey() {
  if (Error err = loadLibcrypto()) return {{}, err};
  std::unique_ptr<EVP_PKEY_CTX, decltype(lib.pkey_ctx_free)> ctx(lib.pkey_ctx_new(nullptr, "EC", nullptr),
                                                                 lib.pkey_ctx_free);
  EVP_PKEY* made = nullptr;
  if (!ctx || lib.keygen_init(ctx.get()) != 1 || lib.set_group_name(ctx.get(), "P-256") != 1 ||
      lib.generate(ctx.get(), &made) != 1) {
    return {{}, libraryError("EVP_PKEY_generate")};
  }
  Pkey key(made);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(lib.pkcs8_free)> info(lib.pkey_to_pkcs8(key.get()), lib.pkcs8_free);
  int size = info ? lib.i2d_pkcs8(info.get(), nullptr) : -1;
  if (size <= 0) return {{}, libraryError("i2d_PKCS8_PRIV_KEY_INFO")};
  std::string der(static_cast<size_t>(size), '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
  if (lib.i2d_pkcs8(info.get(), &out) != size) return {{}, libraryError("i2d_PKCS8_PRIV_KEY_INFO")};
  return readPkcs8(der);
}

Error fillRandom(std::string& bytes) {
  if (Error err = loadLibcrypto()) return err;
  // The length is an int: a larger request goes in parts.
  constexpr size_t kMaxPiece = size_t{1} << 30;
  for (size_t at = 0; at < bytes.size(); at += kMaxPiece) {
    const size_t n = std::min(kMaxPiece, bytes.size() - at);
    if (lib.rand_bytes(reinterpret_cast<unsigned char*>(bytes.data() + at), static_cast<int>(n)) != 1) {
      return libraryError("RAND_bytes");
    }
  }
  return Error();
}

}  // namespace detail
}  // namespace pw::crypto
