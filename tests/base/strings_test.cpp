#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pw {
namespace {

TEST(StringsTest, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  // The literal with NBSP is split after \xA0 because a hex escape takes all hex digits that
  // follow, and the a would join it.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" 1.2.0\r\n", "1.2.0"},
      {"\xC2\xA0" "a b" "\xE3\x80\x80", "a b"},        // NBSP and ideographic space
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},               // line and paragraph separators
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},         // zero-width space is not white space
      {"\xC2", "\xC2"},                                 // a lone lead byte stays
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(StringsTest, SplitListTrimsDropsEmptiesAndSplitsOnlyAtAsciiCommas) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"kavinor,kavinor2", {"kavinor", "kavinor2"}},
      {"  kavinor , ,kavinor2  ", {"kavinor", "kavinor2"}},
      {"", {}},
      {" , ,,", {}},
      {"a,a", {"a", "a"}},
      {"\tb c\r\n,d", {"b c", "d"}},
      {"旧名，新名", {"旧名，新名"}},
      {"\xE3\x80\x80名\xE3\x80\x80,\xC2\xA0x", {"名", "x"}},
      {",z,", {"z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitList(c.text), c.want) << c.text;
}

TEST(StringsTest, AsciiCaseHelpersLeaveOtherBytesAlone) {
  EXPECT_EQ(asciiLower("Force=TRUE\xC3\x84"), "force=true\xC3\x84");
  EXPECT_TRUE(equalFoldAscii("X-QuillFen-Shim", "x-quillfen-shim"));
  EXPECT_FALSE(equalFoldAscii("abc", "abd"));
  EXPECT_FALSE(equalFoldAscii("abc", "ab"));
}

TEST(StringsTest, HexLowerWritesTwoDigitsPerByte) {
  EXPECT_EQ(hexLower(""), "");
  // The explicit length is needed: the data starts with a NUL, which would otherwise end the view
  // at once.
  EXPECT_EQ(hexLower(std::string_view("\x00\x09\xAB\xFF", 4)), "0009abff");
}

TEST(StringsTest, PercentDecodeRefusesMalformedEscapes) {
  EXPECT_EQ(percentDecode("/a%2Fb%41"), "/a/bA");
  EXPECT_EQ(percentDecode("a+b"), "a+b");
  EXPECT_EQ(percentDecode("a+b%20c", true), "a b c");
  // In %%41 the first percent sign has no two hex digits after it, so the valid %41 behind it does
  // not help.
  for (std::string_view bad : {"%", "%4", "%G1", "a%zz", "%%41"}) EXPECT_FALSE(percentDecode(bad)) << bad;
}

}  // namespace
}  // namespace pw
