/*
 * Pins down how a FlagSet parses arguments, lists its flags and reports failures, and how
 * durations are read from text and written back. A define call returns a reference to the flag's
 * value; parse stores through it, so the tests read results from those references and use the
 * returned Error only to tell success, failure and help apart. Messages and usage go to the
 * callback given to setOutput, which is set before parse so that the text can be compared. Table
 * tests build a new ServeFlags for each row, so no value or output carries over to the next.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pw {
namespace {

// Brackets each argument so that empty ones and inner spaces show in a failure message: {"-log",
// ""} becomes "[-log] []".
std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + ("[" + a + "]");
  return out;
}

// The flags of the serve command, with the output captured.
struct ServeFlags {
  // Has to stay ahead of the references: members are initialised in declaration order, and each
  // reference below is bound by a call on this set.
  FlagSet set{"serve"};
  std::string output;
  // The flags are defined out of alphabetical order, so the usage test can tell a sorted listing
  // from one in definition order.
  int64_t& port = set.defineInt("port", 58770, "环回监听端口");
  std::string& upstream = set.defineString("upstream", "https://example.test/wps", "上游地址（只读 GET）");
  std::string& cache = set.defineString("cache", "C:\\Users\\u\\AppData\\Local\\cache", "缓存目录");
  std::string& log = set.defineString("log", "", "日志路径（空 = 只输出 stderr）");

  ServeFlags() {
    // The callback keeps this, so a ServeFlags is used in place; a copy would go on writing to the
    // output of the object it was copied from.
    set.setOutput([this](std::string_view s) { output += s; });
  }
};

// Text defaults are listed in quotes with each backslash doubled, integers bare. The empty default
// of -log is left out of its entry.
TEST(FlagSet, UsageListsFlagsSortedWithTypesAndNonZeroDefaults) {
  ServeFlags f;
  EXPECT_EQ(f.set.usage(),
            "Usage of serve:\n"
            "  -cache string\n"
            "    \t缓存目录 (default \"C:\\\\Users\\\\u\\\\AppData\\\\Local\\\\cache\")\n"
            "  -log string\n"
            "    \t日志路径（空 = 只输出 stderr）\n"
            "  -port int\n"
            "    \t环回监听端口 (default 58770)\n"
            "  -upstream string\n"
            "    \t上游地址（只读 GET） (default \"https://example.test/wps\")\n");
  FlagSet unnamed("");
  EXPECT_EQ(unnamed.usage(), "Usage:\n");
}

// The entries of the reference listing, keyed by flag name.
std::map<std::string, std::string> referenceEntries() {
  // Binary mode keeps the bytes as they are, since the comparison is exact. If the file can't be
  // opened, the loop never runs and the map comes back empty, which the caller's check for "E"
  // reports.
  std::ifstream in(PW_SHARED_DIR "/conformance/flags/print_defaults_expected.txt", std::ios::binary);
  std::map<std::string, std::string> entries;
  std::string line, current;
  while (std::getline(in, line)) {
    // A line starting with two spaces and a dash opens a new entry. The name runs from index 3 to
    // the next space or tab: in "  -E string" the space is at 4, so 4 - 3 = 1 character is taken.
    if (line.rfind("  -", 0) == 0) {
      current = line.substr(3, line.find_first_of(" \t", 3) - 3);
    }
    // Lines that open no entry belong to the current flag, which keeps multi-line help together.
    // getline drops the newline, so it is put back.
    entries[current] += line + "\n";
  }
  return entries;
}

TEST(FlagSet, DefaultsMatchTheReferenceListingForTextAndIntegerFlags) {
  std::map<std::string, std::string> reference = referenceEntries();
  // Has to come before the lookups below, because operator[] would quietly add an empty entry for
  // a name that isn't there.
  ASSERT_TRUE(reference.count("E")) << "reference listing not found";

  FlagSet set("print defaults test");
  set.defineString("D", "", "set relative `path` for local imports");
  set.defineString("E", "0", "issue 23543");
  set.defineString("M", "", "a multiline\nhelp\nstring");
  set.defineInt("N", 27, "a non-zero int");
  set.defineInt("Z", 0, "an int that defaults to zero");
  // The entries are joined in name order because defaults() sorts by name. Reference entries for
  // flags not defined here are left out of the comparison.
  EXPECT_EQ(set.defaults(), reference["D"] + reference["E"] + reference["M"] + reference["N"] + reference["Z"]);
}

// An empty pair of back quotes gives no type word and leaves two spaces in the help; a single back
// quote is plain text. Only -a, with a one-letter name and no type word, has its help on the same
// line.
TEST(FlagSet, TypeWordFromBackQuotesAndShortEntries) {
  FlagSet set("t");
  set.defineString("a", "", "an empty `` type word");
  set.defineString("b", "", "one ` back quote only");
  set.defineInt("é", 0, "a two-byte name");
  EXPECT_EQ(set.defaults(),
            "  -a\tan empty  type word\n"
            "  -b string\n    \tone ` back quote only\n"
            "  -é int\n    \ta two-byte name\n");
}

// port and log are the values expected after parsing, so a row that doesn't set them repeats the
// defaults, 58770 and "". rest is what args() has to return.
struct GoodCase {
  std::vector<std::string> args;
  int64_t port;
  std::string log;
  std::vector<std::string> rest;
};

// A lone "-" counts as a non-flag and stays in the rest, while "--" ends the flags and is dropped.
// Only the first "--" is dropped, so "-port 1 -- --" leaves one.
TEST(FlagSet, ParsesFormsValuesAndStopsAtTheFirstNonFlag) {
  // A leading 0 means base 8, so 017 is 1 * 8 + 7 = 15. An underscore may stand between digits or
  // right after the base prefix, as in 0x_ff. The lowest int64 is accepted although its magnitude
  // fits only with the minus sign.
  const GoodCase cases[] = {
      {{}, 58770, "", {}},
      {{"-port", "8080"}, 8080, "", {}},
      {{"--port", "8080"}, 8080, "", {}},
      {{"-port=8080"}, 8080, "", {}},
      {{"--port=8080", "--log=a=b"}, 8080, "a=b", {}},
      {{"-port=1", "-port=2"}, 2, "", {}},
      {{"-log", "-port"}, 58770, "-port", {}},  // a value may look like a flag
      {{"-log="}, 58770, "", {}},
      {{"-log", ""}, 58770, "", {}},
      {{"rest", "-port", "1"}, 58770, "", {"rest", "-port", "1"}},
      {{"-port", "1", "version", "-log=x"}, 1, "", {"version", "-log=x"}},
      {{"-", "-port", "1"}, 58770, "", {"-", "-port", "1"}},
      {{"--", "-port", "1"}, 58770, "", {"-port", "1"}},
      {{"-port", "1", "--", "--"}, 1, "", {"--"}},
      {{""}, 58770, "", {""}},
      // Integers with a base prefix (0x, 0o, 0b, a leading 0) or none.
      {{"-port=0x1F"}, 31, "", {}},
      {{"-port=0X1f"}, 31, "", {}},
      {{"-port=0o17"}, 15, "", {}},
      {{"-port=017"}, 15, "", {}},
      {{"-port=0b101"}, 5, "", {}},
      {{"-port=0"}, 0, "", {}},
      {{"-port=-0x10"}, -16, "", {}},
      {{"-port=+7"}, 7, "", {}},
      {{"-port=58_770"}, 58770, "", {}},
      {{"-port=0x_ff"}, 255, "", {}},
      {{"-port=0_17"}, 15, "", {}},
      {{"-port=9223372036854775807"}, INT64_MAX, "", {}},
      {{"-port=-9223372036854775808"}, INT64_MIN, "", {}},
      {{"-port=0x7fffffffffffffff"}, INT64_MAX, "", {}},
  };
  for (const GoodCase& c : cases) {
    ServeFlags f;
    Error err = f.set.parse(c.args);
    EXPECT_FALSE(err) << join(c.args) << ": " << err.text();
    EXPECT_EQ(f.port, c.port) << join(c.args);
    EXPECT_EQ(f.log, c.log) << join(c.args);
    EXPECT_EQ(f.set.args(), c.rest) << join(c.args);
    EXPECT_EQ(f.output, "") << join(c.args);
  }
}

struct BadCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(FlagSet, FailuresPrintTheMessageThenTheUsageAndReturnIt) {
  // Messages name the flag with one dash however many were given, and parsing stops at the first
  // failure, so -unknown after -i is not reported. 08 fails because 8 is no base 8 digit. In the
  // last row the valid UTF-8 character is kept, while the control byte and the stray 0xff are
  // shown as escapes.
  const BadCase cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-i=1", "-unknown"}, "flag provided but not defined: -i"},
      {{"-Port=1"}, "flag provided but not defined: -Port"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-log=x", "--log"}, "flag needs an argument: -log"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "-log"}, "invalid value \"-log\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port= 1"}, "invalid value \" 1\" for flag -port: parse error"},
      {{"-port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port=08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port=0b2"}, "invalid value \"0b2\" for flag -port: parse error"},
      {{"-port=0xg"}, "invalid value \"0xg\" for flag -port: parse error"},
      {{"-port=1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port=+-1"}, "invalid value \"+-1\" for flag -port: parse error"},
      {{"-port=-"}, "invalid value \"-\" for flag -port: parse error"},
      {{"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port=_1"}, "invalid value \"_1\" for flag -port: parse error"},
      {{"-port=1_"}, "invalid value \"1_\" for flag -port: parse error"},
      {{"-port=0x_"}, "invalid value \"0x_\" for flag -port: parse error"},
      {{"-port=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port=-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port=0x10000000000000000"}, "invalid value \"0x10000000000000000\" for flag -port: value out of range"},
      // The overflow is found before the bad digit that follows it.
      {{"-port=99999999999999999999x"}, "invalid value \"99999999999999999999x\" for flag -port: value out of range"},
      {{"-port=\xe7\xab\xaf\x01\xff"}, "invalid value \"\xe7\xab\xaf\\x01\\xff\" for flag -port: parse error"},
  };
  for (const BadCase& c : cases) {
    ServeFlags f;
    Error err = f.set.parse(c.args);
    ASSERT_TRUE(err) << join(c.args);
    EXPECT_EQ(err.text(), c.message) << join(c.args);
    EXPECT_FALSE(err.is(errHelp)) << join(c.args);
    EXPECT_EQ(f.output, c.message + "\n" + f.set.usage()) << join(c.args);
    // A refused value leaves the flag at its default; an out-of-range number is not clamped into
    // it.
    EXPECT_EQ(f.port, 58770) << join(c.args);
  }
}

// Parsing ends at the help flag: the -port=1 before it has taken effect, the -port=2 after it has
// not. Unlike a failure, no message comes before the usage.
TEST(FlagSet, HelpPrintsOnlyTheUsage) {
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
    ServeFlags f;
    Error err = f.set.parse({"-port=1", arg, "-port=2"});
    EXPECT_TRUE(err.is(errHelp)) << arg;
    EXPECT_EQ(err.text(), "flag: help requested") << arg;
    EXPECT_EQ(f.output, f.set.usage()) << arg;
    EXPECT_EQ(f.port, 1) << arg;
  }
}

// Each -key adds to the list, the empty value included, where a repeated integer flag keeps just
// its last value.
TEST(FlagSet, ListFlagKeepsEveryValueInOrder) {
  FlagSet set("release");
  std::string output;
  set.setOutput([&](std::string_view s) { output += s; });
  std::vector<std::string>& keys = set.defineStringList("key", "私钥文件（可给多次）");
  std::string& dir = set.defineString("dir", "", "目录");
  EXPECT_TRUE(keys.empty());
  EXPECT_FALSE(set.parse({"-key", "old.key", "-dir", "d", "--key=new.key", "-key", ""}));
  EXPECT_EQ(keys, (std::vector<std::string>{"old.key", "new.key", ""}));
  EXPECT_EQ(dir, "d");
  EXPECT_EQ(set.defaults(), "  -dir string\n    \t目录\n  -key value\n    \t私钥文件（可给多次）\n");
  EXPECT_TRUE(set.parse({"-key"}));
  EXPECT_EQ(output.substr(0, output.find('\n')), "flag needs an argument: -key");
}

// Defining "help" takes over only that name; -h still asks for the usage.
TEST(FlagSet, DefinedFlagNamedHelpIsAnOrdinaryFlag) {
  FlagSet set("t");
  std::string output;
  set.setOutput([&](std::string_view s) { output += s; });
  std::string& help = set.defineString("help", "", "topic");
  EXPECT_FALSE(set.parse({"-help", "x"}));
  EXPECT_EQ(help, "x");
  EXPECT_TRUE(set.parse({"-h"}).is(errHelp));
}

// A unit is required except for a plain "0", and fractions below a nanosecond are cut off, so
// 0.1ns reads as 0. The limit is int64 nanoseconds, about 2562047.79 hours: 2562047h fits and
// 2562048h is out of range.
TEST(FlagSet, DurationsReadNumbersWithUnits) {
  using namespace std::chrono_literals;
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
  } good[] = {
      {"0", 0ns},        {"4h", 4h},          {"30s", 30s},       {"1h30m", 90min},   {"1.5s", 1500ms},
      {"300ms", 300ms},  {"2us", 2us},        {"7ns", 7ns},       {".5m", 30s},       {"1.s", 1s},
      {"-2s", -2s},      {"+1m", 1min},       {"1m0.000000001s", 1min + 1ns},       {"2562047h", 2562047h},
      {"0.1ns", 0ns},    {"0s", 0ns},
  };
  for (const auto& c : good) {
    // Starts at -1 so that the rows expecting 0ns fail if nothing is written to it.
    std::chrono::nanoseconds got{-1};
    EXPECT_FALSE(parseDuration(c.text, got)) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } shown[] = {{0ns, "0"}, {4h, "4h"}, {90min, "1h30m"}, {125s, "2m5s"}, {1500ms, "1s500ms"}, {7ns, "7ns"}, {-2s, "-2s"}};
  // durationText uses whole units and skips those that are zero, so 125s gives "2m5s" and 1500ms
  // gives "1s500ms", with no fraction. Each text has to parse back to the same duration.
  for (const auto& c : shown) {
    EXPECT_EQ(durationText(c.d), c.text);
    std::chrono::nanoseconds back{};
    EXPECT_FALSE(parseDuration(durationText(c.d), back));
    EXPECT_EQ(back, c.d) << c.text;
  }
  const struct {
    const char* text;
    const char* reason;
  } bad[] = {
      {"", "parse error"},      {"4", "parse error"},   {"h", "parse error"},  {"1d", "parse error"},
      {"1h 2m", "parse error"}, {".s", "parse error"},  {"--1s", "parse error"}, {"1e3s", "parse error"},
      {"2562048h", "value out of range"}, {"99999999999999999999s", "value out of range"},
  };
  for (const auto& c : bad) {
    std::chrono::nanoseconds got{42};
    Error err = parseDuration(c.text, got);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.text(), c.reason) << c.text;
  }
}

TEST(FlagSet, DurationAndSwitchFlagsParseAndList) {
  FlagSet set("serve");
  std::string output;
  set.setOutput([&](std::string_view s) { output += s; });
  // The default is given as text and has to read as a duration, which the check against 4 hours
  // shows.
  std::chrono::nanoseconds& every = set.defineDuration("check-every", "4h", "定期校验间隔");
  bool& early = set.defineBool("early", false, "加入每一批发布");
  EXPECT_EQ(every, std::chrono::hours(4));
  EXPECT_FALSE(early);
  EXPECT_EQ(set.defaults(), "  -check-every duration\n    \t定期校验间隔 (default 4h)\n  -early\n    \t加入每一批发布\n");
  // A switch alone takes no value: the next argument stays an argument.
  EXPECT_FALSE(set.parse({"-early", "-check-every", "30s", "rest"}));
  EXPECT_TRUE(early);
  EXPECT_EQ(every, std::chrono::seconds(30));
  EXPECT_EQ(set.args(), (std::vector<std::string>{"rest"}));
  // A switch takes a value only after "=", so "x" is left over as an argument.
  EXPECT_FALSE(set.parse({"-early=false", "x"}));
  EXPECT_FALSE(early);
  // args() holds what the latest parse left; "rest" from the earlier call is gone.
  EXPECT_EQ(set.args(), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(set.parse({"-early=yes"}));
  EXPECT_EQ(output.substr(0, output.find('\n')), "invalid value \"yes\" for flag -early: parse error");
  // The failure above wrote its message and the usage, so without clearing, the first line would
  // still be the older message.
  output.clear();
  EXPECT_TRUE(set.parse({"-check-every=4"}));
  EXPECT_EQ(output.substr(0, output.find('\n')), "invalid value \"4\" for flag -check-every: parse error");
}

}  // namespace
}  // namespace pw
