/*
 * Checks readVersionDoc and readFileList on JSON texts held in tables, comparing both the value
 * and the error they return. Two tests cover documents that must be read, where no error is set
 * and the value matches exactly. The other two cover refused ones, where the error holds a given
 * text and the value stays empty. Rows are independent, and a row's name goes into the failure
 * message to tell which one broke.
 */
#include "cache/upstream_docs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pw {
namespace {

struct VersionCase {
  const char* name;
  std::string body;
  // Bytes after decoding, in UTF-8. Empty means the document was read without an error but gave no
  // version, as {} and null do.
  std::string want;
};

// Names match whatever their case, including U+017F, which folds to s, but not U+0130, which does
// not fold to i. Matching members apply in order: "a" then "b" gives "b", while a null leaves the
// "a" before it alone. Broken text becomes U+FFFD rather than an error, so the bytes a, FF, C3
// give a and two replacements.
TEST(VersionDoc, ReadsTheVersionMember) {
  const VersionCase cases[] = {
      {"plain", R"({"version":"1.2.3"})", "1.2.3"},
      {"other members ignored", R"({"app":"x","version":"v2","n":[1,{"a":null}]})", "v2"},
      {"capitalised name", R"({"Version":"a"})", "a"},
      {"upper-case name", R"({"VERSION":"a"})", "a"},
      {"long s folds to s", "{\"ver\xC5\xBFion\":\"a\"}", "a"},
      {"escaped name", R"({"vers\u0069on":"a"})", "a"},
      {"last matching member wins", R"({"version":"a","Version":"b"})", "b"},
      {"null keeps an earlier value", R"({"version":"a","VERSION":null})", "a"},
      {"dotted capital I is another letter", "{\"VERS\xC4\xB0ON\":\"a\"}", ""},
      {"near miss", R"({"versions":"a","versio":"b"})", ""},
      {"missing member", R"({"app":"x"})", ""},
      {"empty object", "{}", ""},
      {"null member", R"({"version":null})", ""},
      {"null document", "null", ""},
      {"white space around", " \r\n\t{\"version\":\"v1\"}\r\n \t", "v1"},
      {"nested member ignored", R"({"x":{"version":5},"version":"a"})", "a"},
      {"huge number elsewhere", R"({"x":1e400,"y":123456789012345678901234567890,"version":"a"})", "a"},
      // Found by fuzzing: an exponent beyond 32 bits made the document unreadable.
      {"exponent beyond 32 bits elsewhere", R"({"x":1e99999999999,"y":-2.5E-4294967296,"version":"a"})", "a"},
      {"name not trimmed", R"({"version":" v1 "})", " v1 "},
      {"escapes decoded", R"({"version":"a\/b\u00e9"})", "a/b\xC3\xA9"},
      {"surrogate pair", R"({"version":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {"lone surrogate", R"({"version":"\ud800x"})", "\xEF\xBF\xBDx"},
      {"low surrogate first", R"({"version":"\udc00\ud800"})", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"escaped backslash is no escape", R"({"version":"\\ud800"})", "\\ud800"},
      {"invalid UTF-8 byte", "{\"version\":\"a\xFF\xC3\"}", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"deep nesting elsewhere", "{\"x\":" + std::string(500, '[') + std::string(500, ']') + ",\"version\":\"d\"}",
       "d"},
  };
  for (const auto& c : cases) {
    auto [name, err] = readVersionDoc(c.body);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(name, c.want) << c.name;
  }
}

struct UnreadableCase {
  const char* name;
  std::string body;
  const char* textHas;  // part of the reader's error text
};

// Syntax is judged before kinds: {"version":1, reports the missing end, not the number. A wrong
// kind is not undone by a later good member, so 1 followed by "a" is still refused. In 01 the 0 is
// already a whole value, which makes the 1 text after it.
TEST(VersionDoc, RefusesUnreadableDocuments) {
  // The first row is 15 bytes of valid JSON and then sizeLimit blanks, so 15 over the limit; as
  // trailing white space is allowed, only the size can refuse it.
  const UnreadableCase cases[] = {
      {"longer than its limit", "{\"version\":\"1\"}" + std::string(kVersionDoc.sizeLimit, ' '),
       "version.json 超过 65536 字节的上限"},
      {"number", R"({"version":1})", "cannot unmarshal number"},
      {"bool", R"({"version":true})", "cannot unmarshal bool"},
      {"object", R"({"version":{"a":"b"}})", "cannot unmarshal object"},
      {"array", R"({"version":["a"]})", "cannot unmarshal array"},
      {"wrong kind before a string", R"({"version":1,"version":"a"})", "cannot unmarshal number"},
      {"top-level array", R"(["version"])", "cannot unmarshal array"},
      {"top-level string", R"("1.0")", "cannot unmarshal string"},
      {"top-level number", "1", "cannot unmarshal number"},
      {"empty", "", "unexpected end of JSON input"},
      {"blank", " \n", "unexpected end of JSON input"},
      {"truncated", R"({"version":"a")", "unexpected end of JSON input"},
      {"syntax before kind", R"({"version":1,)", "unexpected end of JSON input"},
      {"second value", R"({"version":"a"}{})", "after top-level value"},
      {"trailing junk", R"({"version":"a"} x)", "after top-level value"},
      {"leading zero", "01", "after top-level value"},
      {"trailing comma", R"({"version":"a",})", "invalid JSON"},
      {"single quotes", "{'version':'a'}", "invalid JSON"},
      {"comment", "/* c */ {\"version\":\"a\"}", "invalid JSON"},
      {"raw control character", "{\"version\":\"a\tb\"}", "invalid JSON"},
      {"bad escape", R"({"version":"\x"})", "invalid JSON"},
      {"bare word", "nul", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto [name, err] = readVersionDoc(c.body);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.text().find(c.textHas), std::string::npos) << c.name << ": " << err.text();
    // Holds even where a string was complete before the fault, as the "a" ahead of trailing junk.
    EXPECT_EQ(name, "") << c.name;
  }
}

struct ListCase {
  const char* name;
  std::string body;
  std::vector<std::string> want;
};

// A null element becomes an empty entry instead of being dropped, so [null,"a",null] gives three.
// Entries are decoded but not tidied as paths: //x and duplicates stay.
TEST(FileListDoc, ReadsTheEntriesInOrder) {
  const ListCase cases[] = {
      {"entries", R"(["index.html","/js/app.js","//x",""])", {"index.html", "/js/app.js", "//x", ""}},
      {"duplicates kept", R"(["a","a"])", {"a", "a"}},
      {"null element", R"([null,"a",null])", {"", "a", ""}},
      {"empty array", " [ ] ", {}},
      {"null document", "null", {}},
      {"escapes", R"(["a\u002fb","\ud800"])", {"a/b", "\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    auto [list, err] = readFileList(c.body);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(list, c.want) << c.name;
  }
}

TEST(FileListDoc, RefusesUnreadableDocuments) {
  // Empty entries cost the list far more than their three bytes each.
  std::string tooLong = "[\"\"";
  // With the entry already there this makes kMaxReleaseFiles + 1. At the 65536 named in the
  // message that is about 320 KiB, far below the byte limit, so the count is what refuses it.
  for (uint64_t i = 0; i < kMaxReleaseFiles; ++i) tooLong += ",null";
  const UnreadableCase cases[] = {
      {"more entries than a release may have", tooLong + "]", "filelist.json 超过 65536 项"},
      {"longer than its limit", std::string(kFileListDoc.sizeLimit + 1, ' '), "filelist.json 超过 16777216 字节的上限"},
      {"number element", R"(["a",1])", "cannot unmarshal number"},
      {"number element with a huge exponent", R"(["a",1e99999999999])", "cannot unmarshal number"},
      {"bad number after a huge exponent", R"([1e99999999999,01])", "invalid JSON at byte 16"},
      {"object element", R"(["a",{}])", "cannot unmarshal object"},
      {"array element", R"([["a"]])", "cannot unmarshal array"},
      {"bool element", "[false]", "cannot unmarshal bool"},
      {"top-level object", R"({"files":["a"]})", "cannot unmarshal object"},
      {"top-level string", R"("a")", "cannot unmarshal string"},
      {"trailing junk", R"(["a"]])", "after top-level value"},
      {"trailing comma", R"(["a",])", "invalid JSON"},
      {"truncated", R"(["a")", "unexpected end of JSON input"},
      {"empty", "", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto [list, err] = readFileList(c.body);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.text().find(c.textHas), std::string::npos) << c.name << ": " << err.text();
    // No partial list comes back: in ["a",1] the "a" was fine before the 1.
    EXPECT_TRUE(list.empty()) << c.name;
  }
}

}  // namespace
}  // namespace pw
