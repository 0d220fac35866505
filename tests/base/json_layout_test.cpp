/*
 * Checks the JSON functions that work on text: validation, splitting an object into named raw
 * members, decoding a string, joining members and indenting. Values are carried as the bytes they
 * were written in, not as parsed numbers or trees, so the tests compare exact text, including odd
 * number forms and repeated names. A suite of documents from a shared directory drives validation,
 * splitting and indenting together, and the smaller tables then pin down each function on its own.
 */
#include "base/json_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pw {
namespace {

namespace stdfs = std::filesystem;

// The documents the reader may take either way, and the way it takes them:
// as the classic reader does, numbers of any size, lone surrogate escapes and
// invalid UTF-8 inside strings are accepted; UTF-16 and a byte-order mark
// are refused.
const std::map<std::string, bool> kImplementationDefined = {
    {"i_number_double_huge_neg_exp.json", true},
    {"i_number_huge_exp.json", true},
    {"i_number_neg_int_huge_exp.json", true},
    {"i_number_pos_double_huge_exp.json", true},
    {"i_number_real_neg_overflow.json", true},
    {"i_number_real_pos_overflow.json", true},
    {"i_number_real_underflow.json", true},
    {"i_number_too_big_neg_int.json", true},
    {"i_number_too_big_pos_int.json", true},
    {"i_number_very_big_negative_int.json", true},
    {"i_object_key_lone_2nd_surrogate.json", true},
    {"i_string_1st_surrogate_but_2nd_missing.json", true},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", true},
    {"i_string_UTF-16LE_with_BOM.json", false},
    {"i_string_UTF-8_invalid_sequence.json", true},
    {"i_string_UTF8_surrogate_U+D800.json", true},
    {"i_string_incomplete_surrogate_and_escape_valid.json", true},
    {"i_string_incomplete_surrogate_pair.json", true},
    {"i_string_incomplete_surrogates_escape_valid.json", true},
    {"i_string_invalid_lonely_surrogate.json", true},
    {"i_string_invalid_surrogate.json", true},
    {"i_string_invalid_utf-8.json", true},
    {"i_string_inverted_surrogates_U+1D11E.json", true},
    {"i_string_iso_latin_1.json", true},
    {"i_string_lone_second_surrogate.json", true},
    {"i_string_lone_utf8_continuation_byte.json", true},
    {"i_string_not_in_unicode_range.json", true},
    {"i_string_overlong_sequence_2_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes_null.json", true},
    {"i_string_truncated-utf-8.json", true},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    {"i_structure_500_nested_arrays.json", true},
    {"i_structure_UTF-8_BOM_empty_object.json", false},
};

// The first letters of a file name carry the verdict: y_ must be accepted, n_ refused, and any
// other name is looked up in the table above.
TEST(JsonLayoutConformance, VerdictsOnTheParsingSuite) {
  const stdfs::path dir = stdfs::path(PW_SHARED_DIR) / "conformance" / "json" / "test_parsing";
  size_t seen = 0;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = test::readAll(entry.path().string());
    bool want;
    if (name.starts_with("y_")) {
      want = true;
    } else if (name.starts_with("n_")) {
      want = false;
    } else {
      auto it = kImplementationDefined.find(name);
      // A document without a recorded decision fails the test instead of being skipped, so a file
      // added to the suite needs an entry in the table.
      ASSERT_NE(it, kImplementationDefined.end()) << "no decision recorded for " << name;
      want = it->second;
    }
    ++seen;
    EXPECT_EQ(isValidJson(text), want) << name;
    // The object splitter validates first, so it agrees on refusals.
    if (!want) {
      EXPECT_FALSE(splitJsonObject(text).has_value()) << name;
    } else {
      // The layout of any accepted document is itself valid and stable.
      std::string laid = indentJson(text);
      EXPECT_TRUE(isValidJson(laid)) << name;
      // Indenting its own output must change nothing, so escapes added by the first pass may not
      // be escaped again.
      EXPECT_EQ(indentJson(laid), laid) << name;
    }
  }
  // With an empty directory the loop would check nothing and the test would pass.
  EXPECT_GT(seen, 0u) << "suite not found under " << dir;
}

TEST(JsonLayoutValidity, NestingLimitIsTenThousand) {
  // arrays(3) is "[[[]]]": the innermost array is empty, and the depth is the number of brackets
  // open at once.
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // objects(2) is {"a":{"a":1}}; the number in the centre adds no level of its own.
  auto objects = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(depth, '}');
    return s;
  };
  EXPECT_TRUE(isValidJson(arrays(10000)));
  // One level more than the limit is refused although the syntax is correct; objects below follow
  // the same limit.
  EXPECT_FALSE(isValidJson(arrays(10001)));
  EXPECT_TRUE(isValidJson(objects(10000)));
  EXPECT_FALSE(isValidJson(objects(10001)));
  // Each level of a deep document is one more indentation step.
  std::string laid = indentJson(arrays(1000));
  // Level n, counted from 0, is indented by 4*n spaces. The innermost of 1000 arrays is at level
  // 999, which gives 3996, and its parent closes at 998*4 = 3992.
  EXPECT_NE(laid.find("\n" + std::string(3996, ' ') + "[]\n" + std::string(3992, ' ') + "]\n"), std::string::npos);
  EXPECT_TRUE(laid.ends_with("\n    ]\n]"));
  EXPECT_TRUE(isValidJson(laid));
}

TEST(JsonLayoutValidity, SyntaxDecidesNotTheParserInternals) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Only the grammar counts: "1e400" is too large for a double but well formed, while "[1e]" lacks
  // its exponent digits and "[01e5]" has a leading zero. The last row passes its length, 7,
  // because a plain literal would end at the zero byte and test a truncated array instead of a
  // control character inside a string.
  const std::vector<Case> cases = {
      {"1e400", true},
      {"-1e400", true},
      {"1e-400", true},
      {"[1e2147483648]", true},
      {"[1E+99999999999999999999]", true},
      {"123456789012345678901234567890123456789", true},
      {"[\"\\ud800\", \"\\udc00\\ud800\"]", true},
      {"{\"\\udfaa\": 0}", true},
      // Escapes that look like exponents or surrogates are left alone.
      {"[\"\\u1e55\"]", true},
      {"[\"\\\\ud800\"]", true},
      {" {\"a\" : [ true , false , null ] }\r\n\t", true},
      // Neither digits nor escapes turn a broken document into a valid one.
      {"[1e]", false},
      {"[1e+]", false},
      {"[1ee5]", false},
      {"[\"\\ud800\\u12\"]", false},
      {"[\\ud800]", false},
      {"[01e5]", false},
      {"\xEF\xBB\xBF{}", false},
      {"", false},
      {"{} {}", false},
      {"{\"a\":1,}", false},
      {"[1] // note", false},
      {std::string("[\"a\0b\"]", 7), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidJson(c.text), c.valid) << c.text;
}

TEST(JsonLayoutSplit, MembersInFileOrderWithRawValues) {
  // The first value holds a "}" inside a string, which must not end the object. Raw values lose
  // the white space around them but keep what is inside, and the name b appears twice, with both
  // members kept in place.
  auto members = splitJsonObject(
      " { \"b\" : [1, {\"x\": \"}\"}] ,\"a\":\"s\\\"t\",\"b\":-1.50E+3, \"c\" :{ } ,\"d\":null}\n");
  ASSERT_TRUE(members.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : *members) got.emplace_back(m.name, m.raw);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"b", "[1, {\"x\": \"}\"}]"}, {"a", "\"s\\\"t\""}, {"b", "-1.50E+3"}, {"c", "{ }"}, {"d", "null"}};
  EXPECT_EQ(got, want);
}

TEST(JsonLayoutSplit, NamesAreDecoded) {
  auto members = splitJsonObject(R"({"\u0041\u4e2d":1,"a\/b":2,"\ud800":3,"\ud834\udd1e":4,"":5})");
  ASSERT_TRUE(members.has_value());
  std::vector<std::string> names;
  for (const auto& m : *members) names.push_back(m.name);
  const std::vector<std::string> want = {"A\xE4\xB8\xAD", "a/b", "\xEF\xBF\xBD", "\xF0\x9D\x84\x9E", ""};
  EXPECT_EQ(names, want);
}

TEST(JsonLayoutSplit, RefusesWhatIsNotAnObject) {
  const std::vector<std::string> cases = {
      "[]", "\"{}\"", "1", "null", "true", "{", "{\"a\":1", "{\"a\" 1}", "\xEF\xBB\xBF{\"a\":1}", "", "  ",
  };
  for (const auto& text : cases) EXPECT_FALSE(splitJsonObject(text).has_value()) << text;
  // An empty object yields a list without members, which callers can tell from the missing result
  // of a refusal.
  auto empty = splitJsonObject(" {\n} ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(JsonLayoutString, DecodesAsGoDoes) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"\"abc\"", "abc"},
      {"\"\"", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u4e2d\u00e9")", "\xE4\xB8\xAD\xC3\xA9"},
      {R"("\uD834\uDD1E")", "\xF0\x9D\x84\x9E"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {"\"\xFF" "a\"", "\xEF\xBF\xBD" "a"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xE4\xB8\xAD<&>\"", "\xE4\xB8\xAD<&>"},
      {"1", std::nullopt},
      {"null", std::nullopt},
      {"{\"a\":\"b\"}", std::nullopt},
      {"[\"a\"]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonStringValue(c.raw), c.want) << c.raw;
}

TEST(JsonLayoutJoin, EncodesNamesAndCopiesValues) {
  EXPECT_EQ(joinJsonObject({}), "{}");
  EXPECT_EQ(joinJsonObject({{"a<b", "1"}, {"\xE4\xB8\xAD\"", "{ \"x\" : [ ] }"}, {"", "\"&\""}}),
            "{\"a\\u003cb\":1,\"\xE4\xB8\xAD\\\"\":{ \"x\" : [ ] },\"\":\"&\"}");
}

TEST(JsonLayoutIndent, ByteExactLayouts) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // Empty containers close on the same line, whatever white space they held. Literals are not
  // normalised: 1.50E+3 keeps its zero and -0 its sign. Inside strings, names included, "&", "<"
  // and ">" are escaped, and so are U+2028 and U+2029; U+202A, which differs from them only in its
  // last byte, stays.
  const std::vector<Case> cases = {
      {"{}", "{}"},
      {"[ ]", "[]"},
      {" 12 ", "12"},
      {"\"x\"", "\"x\""},
      {"{ \"a\" : { } , \"b\":[ ] }", "{\n    \"a\": {},\n    \"b\": []\n}"},
      {"[1,[2,[3]],{}]", "[\n    1,\n    [\n        2,\n        [\n            3\n        ]\n    ],\n    {}\n]"},
      // Deeper objects keep their order, repeated names and literals as written.
      {"{\"z\":{\"b\":1.50E+3,\"a\":-0,\"b\":true},\"y\":null}",
       "{\n    \"z\": {\n        \"b\": 1.50E+3,\n        \"a\": -0,\n        \"b\": true\n    },\n    \"y\": null\n}"},
      // Structure characters inside strings are text.
      {"[\"[,]:{\\\"}\"]", "[\n    \"[,]:{\\\"}\"\n]"},
      {"[\"\\\\\",\"x\"]", "[\n    \"\\\\\",\n    \"x\"\n]"},
      // Escapes stay as written; unescaped HTML characters and separators are escaped.
      {R"({"a":"\u4e2d\/\n\u0026"})", "{\n    \"a\": \"\\u4e2d\\/\\n\\u0026\"\n}"},
      {"[\"a&b<c>d\"]", "[\n    \"a\\u0026b\\u003cc\\u003ed\"\n]"},
      {"[\"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA\"]", "[\n    \"\\u2028|\\u2029|\xE2\x80\xAA\"\n]"},
      {"{\"k&\":\"\xE4\xB8\xAD\"}", "{\n    \"k\\u0026\": \"\xE4\xB8\xAD\"\n}"},
      // White space of every kind between tokens goes.
      {"{\r\n\t\"a\"\t:\r\n1\n}", "{\n    \"a\": 1\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(indentJson(c.raw), c.want) << c.raw;
}

TEST(JsonLayoutIndent, HugeNumbersPassThrough) {
  // Neither the digits nor the exponent fit a built-in number type, so a detour through one would
  // change the text.
  const std::string big = "123456789012345678901234567890e99999999999999999999";
  auto members = splitJsonObject("{\"n\":" + big + "}");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].raw, big);
  EXPECT_EQ(indentJson("[" + big + "]"), "[\n    " + big + "\n]");
}

}  // namespace
}  // namespace pw
