#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace pw {
namespace {

TEST(Base64Test, KnownEncodingsBothWays) {
  // The test vectors of RFC 4648, and a byte string with every high bit set.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t cut = 0; cut < 4; ++cut) {
    std::string bytes = all.substr(cut);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
  }
}

TEST(Base64Test, RefusesAllButTheCanonicalText) {
  for (std::string_view bad : {"Zg", "Zg=", "Zh==",  // unpadded, short padding, stray bits
                               "Zm9=", "Z===", "=Zg=", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm9-", "Zm9_"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace pw
