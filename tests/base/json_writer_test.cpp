/*
 * Checks jsonQuote, which turns any bytes into a JSON string literal, and JsonWriter, which builds
 * a compact document from a sequence of calls. Expected text is compared byte for byte, and
 * Boost.JSON serves as an independent parser to confirm that output is well formed. The writer
 * sets commas and colons itself; the caller supplies the order and matches each begin with its
 * end.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <string>

#include "base/quote.h"

namespace pw {
namespace {

TEST(JsonQuote, EscapesAsGoWithHtmlEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0b\x0c\x1f", 6), R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"a=1&b=2", R"("a=1\u0026b=2")"},
      {"'/' \x7f ~", "\"'/' \x7f ~\""},  // single quote, slash and DEL stay
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"同步进行中（3 s）", "\"同步进行中（3 s）\""},
      {"\xc2\xa0\xef\xbb\xbf\xf0\x9f\x98\x80", "\"\xc2\xa0\xef\xbb\xbf\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is kept as UTF-8
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x98", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80x", R"("\ufffd\ufffd\ufffd\ufffdx")"},
      {"\x80\xe6\x97\xa5", "\"\\ufffd\xe6\x97\xa5\""},
  };
  for (const Case& c : cases) {
    std::string quoted = jsonQuote(c.in);
    EXPECT_EQ(quoted, c.out) << quote(c.in);
    // Whatever the input, the output is a JSON string that a parser accepts.
    boost::json::error_code ec;
    // This overload reports a fault through ec instead of throwing, so one bad row does not stop
    // the loop.
    boost::json::value parsed = boost::json::parse(quoted, ec);
    EXPECT_FALSE(ec) << quoted;
  }
}

TEST(JsonQuote, ValidTextRoundTripsThroughAParser) {
  // Mixes HTML characters, control characters, U+2028 and a final backslash. Only valid UTF-8 can
  // come back unchanged, because invalid bytes are replaced.
  const std::string text = std::string("<a href=\"x?y&z\">\n\t\x01") + "日本語\xe2\x80\xa8\\";
  boost::json::value parsed = boost::json::parse(jsonQuote(text));
  ASSERT_TRUE(parsed.is_string());
  EXPECT_EQ(std::string(parsed.as_string()), text);
}

TEST(JsonWriter, WritesCompactDocumentsInCallerOrder) {
  JsonWriter w;
  w.beginObject();
  // member writes the name, and the next call supplies its value.
  w.member("ok").boolean(false);
  w.member("status").string("busy");
  w.member("force").boolean(true);
  w.member("duration_ms").integer(0);
  w.member("retry_after_ms").integer(2000);
  w.member("message").string("a&b");
  w.endObject();
  EXPECT_EQ(w.str(),
            R"({"ok":false,"status":"busy","force":true,"duration_ms":0,"retry_after_ms":2000,"message":"a\u0026b"})");
}

TEST(JsonWriter, NestsObjectsAndArraysWithCommasInTheRightPlaces) {
  JsonWriter w;
  w.beginObject();
  w.member("empty_object").beginObject().endObject();
  w.member("empty_array").beginArray().endArray();
  w.member("list").beginArray();
  // The two extremes must appear with all their digits, which a double could not hold.
  w.integer(INT64_MIN).integer(INT64_MAX).integer(-1).null().boolean(true);
  // Calls can be chained across levels. Here "n" receives an array that holds an empty array, so
  // two endArray calls must come before endObject.
  w.beginObject().member("k").string("v").member("n").beginArray().beginArray().endArray().endArray().endObject();
  w.beginArray().string("x").endArray();
  w.endArray();
  w.member("<key>").string("");
  w.endObject();
  const std::string expected =
      R"({"empty_object":{},"empty_array":[],"list":[-9223372036854775808,9223372036854775807,-1,null,true,)"
      R"({"k":"v","n":[[]]},["x"]],"\u003ckey\u003e":""})";
  EXPECT_EQ(w.str(), expected);
  EXPECT_NO_THROW(boost::json::parse(w.str()));
}

TEST(JsonWriter, TopLevelValuesStandAlone) {
  // A single value is a complete document without any begin or end. The temporary writer lives
  // until the whole check has been evaluated.
  EXPECT_EQ(JsonWriter().string("a").str(), R"("a")");
  EXPECT_EQ(JsonWriter().beginArray().endArray().str(), "[]");
  EXPECT_EQ(JsonWriter().integer(42).str(), "42");
}

}  // namespace
}  // namespace pw
