#ifndef PW_TESTS_SUPPORT_COMPRESSED_BODY_H_
#define PW_TESTS_SUPPORT_COMPRESSED_BODY_H_

// gzip bodies made in the test itself, so that an upstream can send any
// content compressed (Content-Encoding: gzip) without a compressor linked
// into the tests: any inflater reads both forms.

#include <cstdint>
#include <string>
#include <string_view>

namespace pw::test {

// `data` as a gzip member of stored (uncompressed) deflate blocks.
std::string gzipStored(std::string_view data);

// `size` zero bytes as a gzip member about 1/160 of that size: a body that
// inflates far beyond what it costs on the wire.
std::string gzipOfZeros(uint64_t size);

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_COMPRESSED_BODY_H_
