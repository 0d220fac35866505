// The platform crypto on CNG. bcrypt.dll is loaded from the system folder
// when the first hash or key needs it, so that starting the service does
// not load it. CNG signs a SHA-256 digest and gives signatures as r || s.

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <type_traits>

#include "base/format.h"
#include "platform/crypto_backend.h"
#include "platform/load_once.h"

namespace pw::crypto {
namespace {

// The functions of bcrypt.dll in use and the two algorithms, filled once by
// loadBcrypt() and kept for the process's life.
struct Bcrypt {
  // decltype takes the function types from bcrypt.h without referring to the functions, so the
  // program needs no import of bcrypt.dll. The pointers are null until loadBcrypt() succeeds.
  decltype(&::BCryptOpenAlgorithmProvider) open_algorithm = nullptr;
  decltype(&::BCryptCreateHash) create_hash = nullptr;
  decltype(&::BCryptHashData) hash_data = nullptr;
  decltype(&::BCryptFinishHash) finish_hash = nullptr;
  decltype(&::BCryptDestroyHash) destroy_hash = nullptr;
  decltype(&::BCryptImportKeyPair) import_key_pair = nullptr;
  decltype(&::BCryptGenerateKeyPair) generate_key_pair = nullptr;
  decltype(&::BCryptFinalizeKeyPair) finalize_key_pair = nullptr;
  decltype(&::BCryptExportKey) export_key = nullptr;
  decltype(&::BCryptSignHash) sign_hash = nullptr;
  decltype(&::BCryptVerifySignature) verify_signature = nullptr;
  decltype(&::BCryptDestroyKey) destroy_key = nullptr;
  decltype(&::BCryptGenRandom) gen_random = nullptr;
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  BCRYPT_ALG_HANDLE ecdsaP256 = nullptr;
};
Bcrypt lib;  // written once, under loadBcrypt()'s once flag

constexpr NTSTATUS kSuccess = 0;
constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

// An NTSTATUS in the hexadecimal form the Windows documentation lists.
std::string statusText(NTSTATUS status) {
  std::string hex = "0x";
  // Eight digits, the highest four bits first. The cast to ULONG keeps the shift off a negative
  // number: for kInvalidSignature, shift 28 gives C and shift 12 gives A, so the text is
  // 0xC000A000.
  for (int shift = 28; shift >= 0; shift -= 4) hex += "0123456789ABCDEF"[(static_cast<ULONG>(status) >> shift) & 15];
  return hex;
}

Error statusError(const char* call, NTSTATUS status) { return newError(format("%s: NTSTATUS %s", call, statusText(status))); }

// Each function in namespace detail below calls this first and stops on its error, because `lib`
// holds only null pointers until this has succeeded.
Error loadBcrypt() {
  static pw::detail::LoadOnce load;
  return load.run([]() -> Error {
    // From the system folder only: a bcrypt.dll beside the program or in
    // the working folder is never loaded.
    HMODULE module = ::LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
      return newError(format("cannot load bcrypt.dll: error %d", static_cast<int>(::GetLastError())));
    }
    // Filled as a local copy and assigned to `lib` only at the end, so a missing function or an
    // algorithm that does not open leaves `lib` wholly empty.
    Bcrypt l;
    bool complete = true;
    auto find = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
          reinterpret_cast<void*>(::GetProcAddress(module, name)));
      // Stays false after the first missing name, so one check after all the lookups is enough.
      complete = complete && fn != nullptr;
    };
    find(l.open_algorithm, "BCryptOpenAlgorithmProvider");
    find(l.create_hash, "BCryptCreateHash");
    find(l.hash_data, "BCryptHashData");
    find(l.finish_hash, "BCryptFinishHash");
    find(l.destroy_hash, "BCryptDestroyHash");
    find(l.import_key_pair, "BCryptImportKeyPair");
    find(l.generate_key_pair, "BCryptGenerateKeyPair");
    find(l.finalize_key_pair, "BCryptFinalizeKeyPair");
    find(l.export_key, "BCryptExportKey");
    find(l.sign_hash, "BCryptSignHash");
    find(l.verify_signature, "BCryptVerifySignature");
    find(l.destroy_key, "BCryptDestroyKey");
    find(l.gen_random, "BCryptGenRandom");
    if (!complete) return newError("cannot load bcrypt.dll: a function is missing");
    if (NTSTATUS st = l.open_algorithm(&l.sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0); st != kSuccess) {
      return statusError("BCryptOpenAlgorithmProvider(SHA256)", st);
    }
    if (NTSTATUS st = l.open_algorithm(&l.ecdsaP256, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0); st != kSuccess) {
      return statusError("BCryptOpenAlgorithmProvider(ECDSA_P256)", st);
    }
    lib = l;
    return Error();
  });
}

const UCHAR* bytesOf(std::string_view s) { return reinterpret_cast<const UCHAR*>(s.data()); }

// One running SHA-256 over a CNG hash handle that it owns and destroys with itself, hence no
// copies. finish() comes once, after the last update(): the handle is not created as reusable, so
// CNG takes no more data then.
class CngSha256 final : public Sha256::Engine {
 public:
  explicit CngSha256(BCRYPT_HASH_HANDLE hash) : hash_(hash) {}
  ~CngSha256() override { lib.destroy_hash(hash_); }
  CngSha256(const CngSha256&) = delete;
  CngSha256& operator=(const CngSha256&) = delete;

  Error update(std::string_view bytes) override {
    // The length is a ULONG: a larger piece goes in parts.
    constexpr size_t kMaxPiece = size_t{1} << 30;
    while (!bytes.empty()) {
      // 2.5 GiB go as 1 GiB, 1 GiB and 0.5 GiB; empty input makes no call. The const_cast is
      // needed because CNG declares the input buffer non-const, though it only reads it.
      std::string_view piece = bytes.substr(0, kMaxPiece);
      NTSTATUS st = lib.hash_data(hash_, const_cast<UCHAR*>(bytesOf(piece)), static_cast<ULONG>(piece.size()), 0);
      if (st != kSuccess) return statusError("BCryptHashData", st);
      bytes.remove_prefix(piece.size());
    }
    return Error();
  }

  Error finish(Sha256Digest& digest) override {
    NTSTATUS st = lib.finish_hash(hash_, digest.data(), static_cast<ULONG>(digest.size()), 0);
    return st == kSuccess ? Error() : statusError("BCryptFinishHash", st);
  }

 private:
  BCRYPT_HASH_HANDLE hash_;
};

// Owns a P-256 key handle as CngSha256 owns its hash. Both methods hash the whole message
// themselves, as CNG works on the digest. sign() needs a handle with the private half; verify()
// works with either kind.
class CngKey final : public KeyEngine {
 public:
  explicit CngKey(BCRYPT_KEY_HANDLE key) : key_(key) {}
  ~CngKey() override { lib.destroy_key(key_); }
  CngKey(const CngKey&) = delete;
  CngKey& operator=(const CngKey&) = delete;

  Error verify(std::string_view message, std::string_view raw) const override {
    auto [digest, err] = sha256(message);
    if (err) return err;
    NTSTATUS st = lib.verify_signature(key_, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                       const_cast<UCHAR*>(bytesOf(raw)), static_cast<ULONG>(raw.size()), 0);
    // Three outcomes, so that a caller can tell a wrong signature from a failed call: no error for
    // a match, errBadSignature for a mismatch, and the status as text for the rest.
    if (st == kSuccess) return Error();
    if (st == kInvalidSignature) return errBadSignature;
    return statusError("BCryptVerifySignature", st);
  }

  std::pair<std::string, Error> sign(std::string_view message) const override {
    auto [digest, err] = sha256(message);
    if (err) return {"", err};
    std::string raw(detail::kRawSignatureSize, '\0');
    ULONG size = 0;
    NTSTATUS st = lib.sign_hash(key_, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                reinterpret_cast<UCHAR*>(raw.data()), static_cast<ULONG>(raw.size()), &size, 0);
    if (st != kSuccess) return {"", statusError("BCryptSignHash", st)};
    // CNG reports how many bytes it wrote. P-256 gives 32 for r and 32 for s, so only 64 is
    // accepted.
    if (size != raw.size()) return {"", newError("BCryptSignHash: not a P-256 signature")};
    return {std::move(raw), Error()};
  }

 private:
  BCRYPT_KEY_HANDLE key_;
};

// CNG's key blob: the header, X, Y and for a private key the scalar.
std::string keyBlob(const detail::RawKey& key) {
  BCRYPT_ECCKEY_BLOB header;
  // The magic must agree with the blob type that importKey() passes; both are chosen by whether
  // the scalar is empty.
  header.dwMagic = key.scalar.empty() ? BCRYPT_ECDSA_PUBLIC_P256_MAGIC : BCRYPT_ECDSA_PRIVATE_P256_MAGIC;
  header.cbKey = static_cast<ULONG>(detail::kScalarSize);
  std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
  // CNG's blob has no form byte, so the point's leading 04 is dropped. With the 8-byte header, a
  // public key makes 8 + 64 = 72 bytes and a private key 8 + 96 = 104.
  return blob + key.point.substr(1) + key.scalar;
}

}  // namespace

namespace detail {

std::pair<std::unique_ptr<Sha256::Engine>, Error> newSha256Engine() {
  if (Error err = loadBcrypt()) return {nullptr, err};
  BCRYPT_HASH_HANDLE hash = nullptr;
  // With no buffer given for the hash object, CNG allocates one itself and frees it in
  // BCryptDestroyHash.
  NTSTATUS st = lib.create_hash(lib.sha256, &hash, nullptr, 0, nullptr, 0, 0);
  if (st != kSuccess) return {nullptr, statusError("BCryptCreateHash", st)};
  return {std::make_unique<CngSha256>(hash), Error()};
}

std::pair<std::shared_ptr<const KeyEngine>, Error> importKey(const RawKey& key) {
  if (Error err = loadBcrypt()) return {nullptr, err};
  const std::string blob = keyBlob(key);
  const wchar_t* type = key.scalar.empty() ? BCRYPT_ECCPUBLIC_BLOB : BCRYPT_ECCPRIVATE_BLOB;
  BCRYPT_KEY_HANDLE handle = nullptr;
  NTSTATUS st = lib.import_key_pair(lib.ecdsaP256, nullptr, type, &handle, const_cast<UCHAR*>(bytesOf(blob)),
                                    static_cast<ULONG>(blob.size()), 0);
  if (st != kSuccess) return {nullptr, statusError("BCryptImportKeyPair", st)};
  return {std::make_shared<CngKey>(handle), Error()};
}

std::pair<RawKey, Error> generateKey() {
  if (Error err = loadBcrypt()) return {{}, err};
  BCRYPT_KEY_HANDLE handle = nullptr;
  NTSTATUS st = lib.generate_key_pair(lib.ecdsaP256, &handle, 256, 0);
  if (st != kSuccess) return {{}, statusError("BCryptGenerateKeyPair", st)};
  CngKey owner(handle);  // destroys the key on every way out
  // A generated key cannot be used or exported until it is finalized.
  if ((st = lib.finalize_key_pair(handle, 0)) != kSuccess) return {{}, statusError("BCryptFinalizeKeyPair", st)};
  std::string blob(sizeof(BCRYPT_ECCKEY_BLOB) + 3 * kScalarSize, '\0');
  ULONG size = 0;
  st = lib.export_key(handle, nullptr, BCRYPT_ECCPRIVATE_BLOB, reinterpret_cast<UCHAR*>(blob.data()),
                      static_cast<ULONG>(blob.size()), &size, 0);
  if (st != kSuccess) return {{}, statusError("BCryptExportKey", st)};
  // Anything but 8 + 3 * 32 = 104 bytes would put the cuts below in the wrong places.
  if (size != blob.size()) return {{}, newError("BCryptExportKey: not a P-256 key")};
  const std::string_view parts = std::string_view(blob).substr(sizeof(BCRYPT_ECCKEY_BLOB));
  // The reverse of keyBlob(): the first 64 bytes are X and Y, which get the 04 back in front, and
  // the last 32 are the scalar.
  return {RawKey{"\x04" + std::string(parts.substr(0, 2 * kScalarSize)), std::string(parts.substr(2 * kScalarSize))},
          Error()};
}

// Overwrites the string over its present length, so the caller sizes it first; an empty one stays
// empty. After an error part of it may still hold the old bytes.
Error fillRandom(std::string& bytes) {
  if (Error err = loadBcrypt()) return err;
  // The length is a ULONG: a larger request goes in parts.
  constexpr size_t kMaxPiece = size_t{1} << 30;
  for (size_t at = 0; at < bytes.size(); at += kMaxPiece) {
    const size_t n = std::min(kMaxPiece, bytes.size() - at);
    // CNG allows the null algorithm handle only together with BCRYPT_USE_SYSTEM_PREFERRED_RNG.
    NTSTATUS st = lib.gen_random(nullptr, reinterpret_cast<UCHAR*>(bytes.data() + at), static_cast<ULONG>(n),
                                 BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st != kSuccess) return statusError("BCryptGenRandom", st);
  }
  return Error();
}

}  // namespace detail
}  // namespace pw::crypto
