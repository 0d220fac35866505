/*
 * Converts P-256 keys and signatures between their raw parts and their DER and PEM forms, without
 * any curve arithmetic. A key is read by pemBody() and then readSpki() or readPkcs8(), which give
 * a RawKey; writing runs the other way and ends in pemArmor(). element() builds DER from the
 * inside out, while DerReader takes it apart from the outside in, with a new reader for each
 * nested level. Input of another shape gives an error or nullopt, never a partial key.
 */
#include "platform/crypto_der.h"

#include "base/base64.h"
#include "base/format.h"

namespace pw::crypto::detail {
namespace {

// AlgorithmIdentifier { id-ecPublicKey, prime256v1 } and the curve's OID.
constexpr std::string_view kEcP256Algorithm =
    "\x30\x13\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07";
// Tag and length are included, since [0] wraps a whole element and take() strips only the wrapper.
constexpr std::string_view kP256Oid = "\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07";

constexpr unsigned char kSequence = 0x30, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04;
constexpr unsigned char kContext0 = 0xA0, kContext1 = 0xA1;

const char* const kNotPkcs8 = "私钥不是 P-256 椭圆曲线的未加密 PKCS#8 私钥";

// One DER element: its tag and length, then the content.
std::string element(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  // The shortest length form is used, as DerReader refuses the others: 89 bytes take the single
  // byte 59, the 135 bytes inside a writePkcs8() key take 81 87, and 300 bytes take 82 01 2C.
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += '\x81';
    out += static_cast<char>(n);
  } else {
    out += '\x82';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  }
  return out + std::string(content);
}

// Reads DER elements one after another, refusing every encoding that DER
// does not allow (indefinite or non-minimal lengths, lengths past the end).
class DerReader {
 public:
  // Holds a view of the caller's bytes, which must outlive the reader and whatever take() returns.
  explicit DerReader(std::string_view bytes) : rest_(bytes) {}

  bool atEnd() const { return rest_.empty(); }
  bool nextIs(unsigned char tag) const { return !rest_.empty() && static_cast<unsigned char>(rest_[0]) == tag; }

  // The content of the next element, which must have `tag`.
  std::optional<std::string_view> take(unsigned char tag) {
    // A refusal leaves rest_ as it was, because it moves only after the last check.
    if (!nextIs(tag) || rest_.size() < 2) return std::nullopt;
    size_t length = static_cast<unsigned char>(rest_[1]);
    size_t header = 2;
    if (length == 0x81 || length == 0x82) {
      // 81 has one length byte after it and 82 has two, so header becomes 3 or 4. For 82 01 2C the
      // loop gives 1, then 1 * 256 + 44 = 300.
      header += length - 0x80;
      if (rest_.size() < header) return std::nullopt;
      length = 0;
      for (size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<unsigned char>(rest_[i]);
      // The long form only for what the short form cannot hold, without a leading zero byte.
      if (length < 0x80 || (header == 4 && length < 0x100)) return std::nullopt;
    } else if (length >= 0x80) {
      return std::nullopt;
    }
    // header is at most rest_.size() here, so the subtraction cannot wrap below zero.
    if (rest_.size() - header < length) return std::nullopt;
    std::string_view content = rest_.substr(header, length);
    rest_.remove_prefix(header + length);
    return content;
  }

 private:
  std::string_view rest_;
};

// The magnitude of a DER INTEGER that must be positive and at most 32 bytes,
// left padded to 32 bytes.
std::optional<std::string> positiveInteger(std::string_view content) {
  if (content.empty() || static_cast<unsigned char>(content[0]) >= 0x80) return std::nullopt;  // negative
  if (content.size() > 1 && content[0] == 0 && static_cast<unsigned char>(content[1]) < 0x80) {
    return std::nullopt;  // a leading zero DER does not allow
  }
  // Drops the zero byte that keeps a number with its top bit set positive: 00 and 32 more bytes
  // become 32. A lone 00 becomes empty and is refused next as zero.
  if (content[0] == 0) content.remove_prefix(1);
  if (content.empty() || content.size() > kScalarSize) return std::nullopt;  // zero, or too large
  return std::string(kScalarSize - content.size(), '\0') + std::string(content);
}

// A positive 32-byte magnitude as the content of a DER INTEGER.
std::string integerContent(std::string_view magnitude) {
  while (magnitude.size() > 1 && magnitude[0] == 0) magnitude.remove_prefix(1);
  std::string out(magnitude);
  // A first byte of 80 or more would read as negative, so 80 01 becomes 00 80 01. A full 32-byte
  // magnitude may therefore take 33 bytes.
  if (static_cast<unsigned char>(out[0]) >= 0x80) out.insert(out.begin(), '\0');
  return out;
}

// The ECPrivateKey inside a PKCS#8 key: version 1, the scalar, the curve
// (optional, and then P-256), the public point.
std::pair<RawKey, Error> readEcPrivateKey(std::string_view der) {
  const Error invalid = newError(kNotPkcs8);
  DerReader outer(der);
  auto body = outer.take(kSequence);
  if (!body || !outer.atEnd()) return {{}, invalid};
  DerReader r(*body);
  auto version = r.take(kInteger);
  auto scalar = r.take(kOctetString);
  if (!version || *version != "\x01" || !scalar || scalar->size() != kScalarSize) return {{}, invalid};
  if (r.nextIs(kContext0)) {
    auto curve = r.take(kContext0);
    if (!curve || *curve != kP256Oid) return {{}, invalid};
  }
  if (!r.nextIs(kContext1)) return {{}, newError("私钥缺少公钥部分（可用 openssl pkey 重新导出）")};
  auto wrapped = r.take(kContext1);
  if (!wrapped || !r.atEnd()) return {{}, invalid};
  DerReader w(*wrapped);
  auto bits = w.take(kBitString);
  // 66 bytes: the count of unused bits, which must be 0, then the 65-byte point with its 04. The
  // size is tested before the two bytes are read.
  if (!bits || !w.atEnd() || bits->size() != kPointSize + 1 || (*bits)[0] != 0 || (*bits)[1] != 0x04) {
    return {{}, invalid};
  }
  return {RawKey{std::string(bits->substr(1)), std::string(*scalar)}, Error()};
}

}  // namespace

std::pair<std::string, Error> pemBody(std::string_view text, std::string_view label) {
  const std::string begin = format("-----BEGIN %s-----", label);
  const std::string end = format("-----END %s-----", label);
  auto lineStart = [&](size_t from) {
    for (size_t at = text.find(begin, from); at != std::string_view::npos; at = text.find(begin, at + 1)) {
      // Only a marker at the start of a line counts; one mentioned within a line is passed over.
      if (at == 0 || text[at - 1] == '\n') return at;
    }
    return std::string_view::npos;
  };
  const size_t at = lineStart(0);
  if (at == std::string_view::npos) return {"", errorf("找不到 PEM 块 %q", begin)};
  if (lineStart(at + 1) != std::string_view::npos) return {"", errorf("PEM 块 %q 出现了不止一次", begin)};
  const size_t bodyStart = at + begin.size();
  const size_t stop = text.find(end, bodyStart);
  // The END marker must start a line too. stop is at least bodyStart, which lies past the BEGIN
  // marker, so stop - 1 is in range.
  if (stop == std::string_view::npos || text[stop - 1] != '\n') return {"", errorf("PEM 块 %q 没有结束行", begin)};

  std::string digits;
  for (char c : text.substr(bodyStart, stop - bodyStart)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') digits += c;
  }
  std::optional<std::string> der = base64Decode(digits);
  if (!der || der->empty()) return {"", errorf("PEM 块 %q 的 Base64 内容无效", begin)};
  return {std::move(*der), Error()};
}

std::string pemArmor(std::string_view label, std::string_view der) {
  const std::string digits = base64Encode(der);
  std::string out = format("-----BEGIN %s-----\n", label);
  // 138 bytes of DER give 184 digits, in lines of 64, 64 and 56.
  for (size_t i = 0; i < digits.size(); i += 64) out += digits.substr(i, 64) + "\n";
  return out + format("-----END %s-----\n", label);
}

std::pair<RawKey, Error> readSpki(std::string_view der) {
  // 91 bytes: the fixed header of 26, then the point.
  constexpr size_t kSpkiSize = 26 + kPointSize;
  const std::string_view point = der.size() == kSpkiSize ? der.substr(kSpkiSize - kPointSize) : "";
  // Writing the point again and comparing checks all 26 header bytes at once. A wrong size has
  // left point empty, which is tested before point[0] is read.
  if (point.empty() || point[0] != 0x04 || writeSpki(point) != der) {
    return {{}, newError("公钥不是 P-256 椭圆曲线的 SubjectPublicKeyInfo 公钥（未压缩的点）")};
  }
  return {RawKey{std::string(point), ""}, Error()};
}

std::string writeSpki(std::string_view point) {
  // The zero byte is the BIT STRING's count of unused bits. A 65-byte point gives 2 + 21 + 2 + 1 +
  // 65 = 91 bytes, the size readSpki() requires.
  return element(kSequence, std::string(kEcP256Algorithm) + element(kBitString, std::string(1, '\0') + std::string(point)));
}

std::pair<RawKey, Error> readPkcs8(std::string_view der) {
  DerReader outer(der);
  auto body = outer.take(kSequence);
  if (!body || !outer.atEnd()) return {{}, newError(kNotPkcs8)};
  DerReader r(*body);
  auto version = r.take(kInteger);
  auto algorithm = r.take(kSequence);
  auto key = r.take(kOctetString);
  // The version is a single zero byte, so its length is given; a plain literal would compare as
  // empty. take() stripped the algorithm's header, which is put back for the comparison. Anything
  // after the key, such as attributes, is refused.
  if (!version || *version != std::string_view("\0", 1) || !algorithm || element(kSequence, *algorithm) != kEcP256Algorithm ||
      !key || !r.atEnd()) {
    return {{}, newError(kNotPkcs8)};
  }
  return readEcPrivateKey(*key);
}

std::string writePkcs8(const RawKey& key) {
  std::string ecKey = element(kInteger, "\x01") + element(kOctetString, key.scalar) +
                      element(kContext1, element(kBitString, std::string(1, '\0') + key.point));
  return element(kSequence, element(kInteger, std::string(1, '\0')) + std::string(kEcP256Algorithm) +
                                element(kOctetString, element(kSequence, ecKey)));
}

std::optional<std::string> signatureToRaw(std::string_view der) {
  DerReader outer(der);
  auto body = outer.take(kSequence);
  if (!body || !outer.atEnd()) return std::nullopt;
  DerReader r(*body);
  auto rText = r.take(kInteger);
  auto sText = r.take(kInteger);
  if (!rText || !sText || !r.atEnd()) return std::nullopt;
  auto rValue = positiveInteger(*rText);
  auto sValue = positiveInteger(*sText);
  if (!rValue || !sValue) return std::nullopt;
  return *rValue + *sValue;
}

std::string signatureToDer(std::string_view raw) {
  // raw must be 64 bytes, cut in the middle. Each INTEGER takes at most 2 + 33 bytes, so the whole
  // signature is at most 2 + 70 = 72.
  return element(kSequence, element(kInteger, integerContent(raw.substr(0, kScalarSize))) +
                                element(kInteger, integerContent(raw.substr(kScalarSize))));
}

}  // namespace pw::crypto::detail
