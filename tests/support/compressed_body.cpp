#include "support/compressed_body.h"

#include <algorithm>
#include <array>

namespace pw::test {
namespace {

// CRC-32 as gzip's trailer has it (the reflected polynomial 0xEDB88320).
class Crc32 {
 public:
  void add(std::string_view data) {
    for (unsigned char c : data) crc_ = table()[(crc_ ^ c) & 0xFF] ^ (crc_ >> 8);
  }
  void addZeros(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) crc_ = table()[crc_ & 0xFF] ^ (crc_ >> 8);
  }
  uint32_t value() const { return ~crc_; }

 private:
  static const std::array<uint32_t, 256>& table() {
    static const std::array<uint32_t, 256> entries = [] {
      std::array<uint32_t, 256> t{};
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
      }
      return t;
    }();
    return entries;
  }
  uint32_t crc_ = 0xFFFFFFFFu;
};

void putLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The fixed header of a gzip member: deflate, no name, no time, unknown OS.
const std::string_view kGzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

std::string withTrailer(std::string member, uint32_t crc, uint64_t size) {
  putLe32(member, crc);
  putLe32(member, static_cast<uint32_t>(size));
  return member;
}

// Deflate's bit stream: bits go out least significant first, and Huffman
// codes most significant bit first.
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1);
  }
  void code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1);
  }
  void flush() {
    if (used_ > 0) out_.push_back(static_cast<char>(byte_));
    byte_ = 0;
    used_ = 0;
  }

 private:
  void put(uint32_t bit) {
    byte_ |= bit << used_;
    if (++used_ == 8) flush();
  }
  std::string& out_;
  uint32_t byte_ = 0;
  int used_ = 0;
};

}  // namespace

std::string gzipStored(std::string_view data) {
  std::string out(kGzipHeader);
  constexpr size_t kBlock = 65535;
  size_t at = 0;
  do {
    const size_t n = std::min(kBlock, data.size() - at);
    const bool last = at + n == data.size();
    out.push_back(last ? '\x01' : '\x00');  // BFINAL, BTYPE 00: stored
    const auto len = static_cast<uint16_t>(n);
    for (uint16_t v : {len, static_cast<uint16_t>(~len)}) {
      out.push_back(static_cast<char>(v & 0xFF));
      out.push_back(static_cast<char>(v >> 8));
    }
    out.append(data.substr(at, n));
    at += n;
  } while (at < data.size());
  Crc32 crc;
  crc.add(data);
  return withTrailer(std::move(out), crc.value(), data.size());
}

std::string gzipOfZeros(uint64_t size) {
  std::string out(kGzipHeader);
  BitWriter w(out);
  w.bits(1, 1);  // BFINAL
  w.bits(1, 2);  // BTYPE 01: the fixed Huffman codes
  uint64_t left = size;
  // One literal zero, then copies of 258 bytes at distance 1 (length code
  // 285, distance code 0), then the rest as literal zeros.
  if (left > 0) {
    w.code(0x30, 8);
    --left;
  }
  for (; left >= 258; left -= 258) {
    w.code(0xC5, 8);
    w.code(0, 5);
  }
  for (; left > 0; --left) w.code(0x30, 8);
  w.code(0, 7);  // end of block
  w.flush();
  Crc32 crc;
  crc.addZeros(size);
  return withTrailer(std::move(out), crc.value(), size);
}

}  // namespace pw::test
