// libFuzzer target for the command-line flag parser. The input is the
// argument list, one argument per line. Besides memory and undefined-
// behaviour errors it aborts when:
// - a parse that succeeds leaves arguments that are not the input's tail, or
//   stops before an argument that is a flag, unless "--" came right before;
// - a parse that fails writes no message and usage, or returns no text;
// - two parses of the same arguments differ;
// - the integer parser disagrees with std::from_chars on an argument
//   without "_" (decimal, 0x, 0o, 0b and leading-0 octal, signs, the range).
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags.h"
#include "fuzz_check.h"

namespace {

using pw::fuzz::check;

struct Outcome {
  bool ok = false;
  std::string errText;
  std::string output;
  std::vector<std::string> rest;
  int64_t port = 0;
  std::string upstream, cache;
};

Outcome parse(const std::vector<std::string>& args) {
  pw::FlagSet flags("serve");
  Outcome out;
  flags.setOutput([&](std::string_view text) { out.output += text; });
  int64_t& port = flags.defineInt("port", 58770, "port");
  std::string& upstream = flags.defineString("upstream", "https://example.invalid/wps", "base URL");
  std::string& cache = flags.defineString("cache", "", "cache folder");
  pw::Error err = flags.parse(args);
  out.ok = !err;
  out.errText = err ? err.text() : "";
  out.rest = flags.args();
  out.port = port;
  out.upstream = upstream;
  out.cache = cache;
  return out;
}

bool looksLikeFlag(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

// What a signed 64-bit parse with a base prefix gives for text without "_", by
// std::from_chars: nothing when it is malformed, "range" when too large.
struct Expected {
  bool ok = false;
  bool range = false;
  int64_t value = 0;
};

Expected reference(std::string_view s) {
  Expected e;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 3 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2);
  else if (s.size() >= 3 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8, s.remove_prefix(2);
  else if (s.size() >= 3 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2, s.remove_prefix(2);
  else if (s.size() >= 2 && s[0] == '0') base = 8, s.remove_prefix(1);
  if (s.empty()) return e;
  for (char c : s) {
    if (c == '+' || c == '-') return e;  // from_chars would take a sign here
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (end != s.data() + s.size()) return e;
  const uint64_t limit = uint64_t{1} << 63;
  if (ec == std::errc::result_out_of_range || magnitude > limit || (!negative && magnitude == limit)) {
    e.range = true;
    return e;
  }
  e.ok = true;
  e.value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = pw::fuzz::splitAt(pw::fuzz::textOf(data, size), '\n');
  if (args.size() > 64) return 0;

  Outcome first = parse(args);
  Outcome second = parse(args);
  check(first.ok == second.ok && first.errText == second.errText && first.rest == second.rest &&
            first.port == second.port && first.upstream == second.upstream && first.output == second.output,
        "two parses of the same arguments differ");

  if (first.ok) {
    check(first.rest.size() <= args.size(), "more arguments left than given");
    size_t from = args.size() - first.rest.size();
    check(std::equal(first.rest.begin(), first.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(from)),
          "arguments left are not the input's tail");
    if (!first.rest.empty() && looksLikeFlag(first.rest[0])) {
      check(from > 0 && args[from - 1] == "--", "parsing stopped before a flag");
    }
  } else {
    check(!first.errText.empty(), "a failed parse gave no text");
    check(first.output.find("Usage of serve:\n") != std::string::npos, "a failed parse wrote no usage");
  }

  for (const std::string& arg : args) {
    if (arg.find('_') != std::string::npos) continue;
    int64_t value = 0;
    pw::Error err = pw::parseInt64(arg, value);
    Expected want = reference(arg);
    check(!err == want.ok, "integer parser and from_chars disagree on validity");
    if (want.ok) check(value == want.value, "integer parser and from_chars disagree on the value");
    if (want.range) check(err.text() == "value out of range", "a value out of range is not reported as such");
  }
  return 0;
}
