/*
 * Checks quote, isPrintRune and decodeRune against fixed expectations. The quote cases come from a
 * shared tab-separated table: readQuoteTable splits each row, decodeInput turns the first column
 * into raw bytes, and the test compares the quoted result with the second column, taken verbatim.
 * The other tests carry their own cases for invalid UTF-8, for printability and for the limits of
 * each sequence length.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pw {
namespace {

// Decodes the input column of the table: string-literal escapes
// (\\ \a \b \f \n \r \t \v \xHH \uHHHH \UHHHHHHHH), everything else literal.
std::string decodeInput(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    // at() throws when a backslash ends the field, where operator[] would hand back the
    // terminating NUL.
    char c = field.at(++i);
    // On entry i is at the escape letter and on return at the last digit, so the loop's ++i moves
    // on to what follows. For \x41B, i goes from 1 to 3, v is 0x41, and B is read next as a
    // literal.
    auto hex = [&](size_t digits) {
      unsigned long v = std::stoul(field.substr(i + 1, digits), nullptr, 16);
      i += digits;
      return v;
    };
    switch (c) {
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': out += static_cast<char>(hex(2)); break;
      case 'u': appendUtf8(out, static_cast<char32_t>(hex(4))); break;
      case 'U': appendUtf8(out, static_cast<char32_t>(hex(8))); break;
      default: ADD_FAILURE() << "unknown escape \\" << c << " in " << field;
    }
  }
  return out;
}

struct QuoteRow {
  // Counted from 1 with the header included, so the first data row is 2.
  int line;
  std::string input;
  std::string expected;
};

std::vector<QuoteRow> readQuoteTable() {
  std::ifstream in(PW_SHARED_DIR "/conformance/quote/quote.tsv", std::ios::binary);
  std::vector<QuoteRow> rows;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    if (++number == 1) continue;  // header
    size_t tab1 = line.find('\t');
    // Without any tab, tab1 + 1 wraps from npos to 0 and this search finds nothing either; the
    // check below covers both cases.
    size_t tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) {
      ADD_FAILURE() << "malformed row " << number << ": " << line;
      continue;
    }
    // Text after the second tab is ignored.
    rows.push_back({number, decodeInput(line.substr(0, tab1)), line.substr(tab1 + 1, tab2 - tab1 - 1)});
  }
  return rows;
}

TEST(Quote, MatchesEveryConformanceRow) {
  std::vector<QuoteRow> rows = readQuoteTable();
  // A table that cannot be opened yields no rows, and the loop below would then pass without
  // checking anything.
  ASSERT_GT(rows.size(), 0u) << "conformance table not found or empty";
  for (const QuoteRow& row : rows) {
    EXPECT_EQ(quote(row.input), row.expected) << "quote.tsv line " << row.line;
  }
}

TEST(Quote, InvalidBytesAreEscapedOneAtATimeAndDecodingResumes) {
  // A truncated three-byte sequence followed by a valid rune and an ASCII quote.
  EXPECT_EQ(quote("\xe2\x98" "\xe2\x98\xba" "\""), "\"\\xe2\\x98\xe2\x98\xba\\\"\"");
  // A string that ends inside a four-byte sequence.
  EXPECT_EQ(quote("x\xf0\x9f\x98"), "\"x\\xf0\\x9f\\x98\"");
}

TEST(IsPrintRune, FollowsTheUnicodeCategories) {
  struct Case {
    char32_t rune;
    bool printable;
  };
  const Case cases[] = {
      {U' ', true},      {U'~', true},      {0x1F, false},     {0x7F, false},    {0xA0, false},
      {0xA1, true},      {0xAD, false},     {0xFF, true},      {0x378, false},   {0x4E00, true},
      {0xFF0C, true},    {0x3000, false},   {0x2028, false},   {0x200D, false},  {0xD800, false},
      {0xE000, false},   {0xFFFD, true},    {0xFFFF, false},   {0x1F600, true},  {0x10FFFF, false},
      {0x110000, false}, {0x0301, true},    {0x0660, true},    {0x20AC, true},
  };
  for (const Case& c : cases) {
    // The cast makes the stream print a number, in hex to match the U+ prefix.
    EXPECT_EQ(isPrintRune(c.rune), c.printable) << std::hex << "U+" << static_cast<uint32_t>(c.rune);
  }
}

TEST(DecodeRune, AcceptsOnlyShortestWellFormedSequences) {
  struct Case {
    std::string bytes;
    char32_t rune;
    size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xc2\x80", 0x80, 2, true},
      {"\xdf\xbf", 0x7FF, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},
      {"\xed\x9f\xbf", 0xD7FF, 3, true},
      {"\xee\x80\x80", 0xE000, 3, true},
      {"\xef\xbf\xbf", 0xFFFF, 3, true},
      {"\xf0\x90\x80\x80", 0x10000, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xe4\xb8\x80rest", 0x4E00, 3, true},
      {"\x80", 0xFFFD, 1, false},           // lone continuation byte
      {"\xc0\x80", 0xFFFD, 1, false},       // overlong NUL
      {"\xc1\xbf", 0xFFFD, 1, false},       // overlong
      {"\xe0\x9f\xbf", 0xFFFD, 1, false},   // overlong three-byte form
      {"\xed\xa0\x80", 0xFFFD, 1, false},   // surrogate U+D800
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},  // overlong four-byte form
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xff", 0xFFFD, 1, false},
      {"\xe2\x98", 0xFFFD, 1, false},       // truncated
      {"\xe2\x28\xa1", 0xFFFD, 1, false},   // bad second byte
      {"\xe2\x82\x28", 0xFFFD, 1, false},   // bad third byte
  };
  for (const Case& c : cases) {
    // Invalid input must give U+FFFD with size 1 even when several bytes are bad, so a caller
    // advancing by size looks at the very next byte again.
    DecodedRune d = decodeRune(c.bytes);
    EXPECT_EQ(d.valid, c.valid) << quote(c.bytes);
    EXPECT_EQ(static_cast<uint32_t>(d.rune), static_cast<uint32_t>(c.rune)) << quote(c.bytes);
    EXPECT_EQ(d.size, c.size) << quote(c.bytes);
  }
}

}  // namespace
}  // namespace pw
