#ifndef PW_TESTS_FUZZ_FUZZ_CHECK_H_
#define PW_TESTS_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace pw::fuzz {

// Ends the run with the broken invariant named: libFuzzer keeps the input.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

inline std::string_view textOf(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The input cut at every `separator` byte, empty pieces kept.
inline std::vector<std::string> splitAt(std::string_view s, char separator) {
  std::vector<std::string> parts;
  for (;;) {
    size_t cut = s.find(separator);
    parts.emplace_back(s.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    s.remove_prefix(cut + 1);
  }
}

inline bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = decodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

}  // namespace pw::fuzz

#endif  // PW_TESTS_FUZZ_FUZZ_CHECK_H_
