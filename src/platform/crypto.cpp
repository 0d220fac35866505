#include "platform/crypto.h"

#include "platform/crypto_backend.h"
#include "platform/crypto_der.h"

namespace pw::crypto {

const Error errBadSignature = newError("签名与内容不符");

namespace {

constexpr std::string_view kPublicLabel = "PUBLIC KEY";
constexpr std::string_view kPrivateLabel = "PRIVATE KEY";

// What a private key file in another standard form needs, for a clear error.
Error privateKeyFormHint(std::string_view pem) {
  if (pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) {
    return newError("私钥已加密，请先解密：openssl pkey -in 加密的私钥 -out 新私钥");
  }
  if (pem.find("-----BEGIN EC PRIVATE KEY-----") != std::string_view::npos) {
    return newError("私钥是 SEC1 格式（EC PRIVATE KEY），请先转换为 PKCS#8：openssl pkcs8 -topk8 -nocrypt -in 旧私钥 -out 新私钥");
  }
  return Error();
}

}  // namespace

Sha256::Sha256() {
  auto [engine, err] = detail::newSha256Engine();
  engine_ = std::move(engine);
  err_ = err;
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (err_ || !engine_) return;
  err_ = engine_->update(bytes);
}

std::pair<Sha256Digest, Error> Sha256::finish() {
  Sha256Digest digest{};
  if (!err_ && !engine_) err_ = newError("SHA-256 已经结束");
  if (!err_) err_ = engine_->finish(digest);
  engine_.reset();
  if (err_) return {Sha256Digest{}, err_};
  return {digest, Error()};  // a second finish() fails: the engine is gone
}

std::pair<Sha256Digest, Error> sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::pair<PublicKey, Error> PublicKey::fromPem(std::string_view pem) {
  auto [der, pemErr] = detail::pemBody(pem, kPublicLabel);
  if (pemErr) return {PublicKey(), pemErr};
  auto [raw, derErr] = detail::readSpki(der);
  if (derErr) return {PublicKey(), derErr};
  auto [engine, err] = detail::importKey(raw);
  if (err) return {PublicKey(), err};
  return {PublicKey(std::move(der), std::move(engine)), Error()};
}

std::string PublicKey::pem() const { return detail::pemArmor(kPublicLabel, der_); }

Error PublicKey::verify(std::string_view message, std::string_view signature) const {
  if (!engine_) return newError("没有公钥");
  std::optional<std::string> raw = detail::signatureToRaw(signature);
  if (!raw) return errBadSignature;
  return engine_->verify(message, *raw);
}

std::pair<std::string, Error> randomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (Error err = detail::fillRandom(bytes)) return {std::string(), err};
  return {std::move(bytes), Error()};
}

std::pair<PrivateKey, Error> PrivateKey::generate() {
  auto [raw, err] = detail::generateKey();
  if (err) return {PrivateKey(), err};
  return fromParts(std::move(raw.point), std::move(raw.scalar));
}

std::pair<PrivateKey, Error> PrivateKey::fromPem(std::string_view pem) {
  auto [der, pemErr] = detail::pemBody(pem, kPrivateLabel);
  if (pemErr) {
    Error hint = privateKeyFormHint(pem);
    return {PrivateKey(), hint ? hint : pemErr};
  }
  auto [raw, derErr] = detail::readPkcs8(der);
  if (derErr) return {PrivateKey(), derErr};
  return fromParts(std::move(raw.point), std::move(raw.scalar));
}

std::pair<PrivateKey, Error> PrivateKey::fromParts(std::string point, std::string scalar) {
  detail::RawKey raw{std::move(point), std::move(scalar)};
  auto [engine, err] = detail::importKey(raw);
  if (err) return {PrivateKey(), err};
  auto [pubEngine, pubErr] = detail::importKey(detail::RawKey{raw.point, ""});
  if (pubErr) return {PrivateKey(), pubErr};
  PublicKey pub(detail::writeSpki(raw.point), std::move(pubEngine));

  // A file whose public point is not the scalar's would sign what no one
  // can check: one signature made and checked here finds it.
  static constexpr std::string_view kProbe = "quillfen-pagewick key pair check";
  auto [probe, signErr] = engine->sign(kProbe);
  if (signErr) return {PrivateKey(), signErr};
  if (Error verr = pub.engine_->verify(kProbe, probe)) {
    if (verr.is(errBadSignature)) return {PrivateKey(), newError("私钥与其中的公钥不配对")};
    return {PrivateKey(), verr};
  }
  return {PrivateKey(detail::writePkcs8(raw), std::move(pub), std::move(engine)), Error()};
}

std::string PrivateKey::pem() const { return detail::pemArmor(kPrivateLabel, pkcs8_); }

std::pair<std::string, Error> PrivateKey::sign(std::string_view message) const {
  if (!engine_) return {"", newError("没有私钥")};
  auto [raw, err] = engine_->sign(message);
  if (err) return {"", err};
  return {detail::signatureToDer(raw), Error()};
}

}  // namespace pw::crypto
