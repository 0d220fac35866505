/*
 * Parses command-line flags into typed values and turns numbers and time spans into and out of
 * text. The define functions build a Flag, register it under its name and return a reference to
 * the field holding its value. parse() then takes arguments off the front of a shared remainder
 * one at a time, finds the flag and lets it convert its text with the number, duration or switch
 * parsers. Flags must be defined before parse() runs, since an unknown name ends parsing with an
 * error. The usage listing is built from the same Flag records.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/format.h"

namespace pw {

const Error errHelp = newError("flag: help requested");

namespace {

// These two are told apart by identity: parseInt64 tests for errRange with is(), so each must stay
// a single shared object.
const Error errParse = newError("parse error");
const Error errRange = newError("value out of range");

// Only the listed spellings match, so "tRUE" or "yes" is a parse error. The value is written on
// success only.
Error parseBool(std::string_view text, bool& value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (std::string_view t : kTrue) {
    if (text == t) {
      value = true;
      return Error();
    }
  }
  for (std::string_view f : kFalse) {
    if (text == f) {
      value = false;
      return Error();
    }
  }
  return errParse;
}

// Sets the one bit by which ASCII upper and lower case letters differ. Other characters may change
// too, but none of them lands between 'a' and 'z', so the range tests on the result still accept
// letters alone.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Whether the "_" of a number stand only between digits (a base prefix
// counts as one), so that "1_000" reads as a number and "_1" does not.
bool underscoreOK(std::string_view s) {
  // Holds the kind of the last character seen: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. An underscore is accepted only after '0' and
  // must not be followed by '!' or the end.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned 64-bit integer with a base prefix or none. A range error
// comes with the maximum.
Error parseUint64(std::string_view s, uint64_t& value) {
  if (s.empty()) return errParse;
  // The underscore check at the end needs the prefix, which is stripped below: "0x_1f" is accepted
  // because the prefix counts as a digit, while "_1f" alone would not be.
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // Requiring three characters means a prefix needs something after it. A bare "0x" falls
    // through to octal, where 'x' is no digit and gives a parse error; a lone "0" leaves nothing
    // to read and yields 0.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t maxValue = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits. For base 10 it is 1844674407370955162, so
  // the test must come before the multiplication.
  const uint64_t cutoff = maxValue / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return errParse;
    }
    if (digit >= base) return errParse;
    if (n >= cutoff) {
      value = maxValue;
      return errRange;
    }
    n *= base;
    uint64_t next = n + digit;
    // The product fits but adding the digit may still wrap: 18446744073709551616 reaches
    // 18446744073709551610, and adding 6 gives 0, which is less than n.
    if (next < n) {
      value = maxValue;
      return errRange;
    }
    n = next;
  }
  if (underscores && !underscoreOK(whole)) return errParse;
  value = n;
  return Error();
}

// The unit that begins `s` and its length in nanoseconds; 0 when none does.
int64_t durationUnit(std::string_view s, size_t& len) {
  static constexpr struct {
    std::string_view name;
    int64_t nanos;
  } kUnits[] = {{"ns", 1}, {"us", 1'000}, {"\u00b5s", 1'000}, {"\u03bcs", 1'000}, {"ms", 1'000'000},
                {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000}};
  // The first match wins, so "ms" has to stand before "m" in the table; otherwise "5ms" would be
  // read as five minutes followed by a stray "s". The micro unit is listed under both Unicode
  // characters in use for it.
  for (const auto& unit : kUnits) {
    if (s.starts_with(unit.name)) {
      len = unit.name.size();
      return unit.nanos;
    }
  }
  return 0;
}

// One "number unit" off the front of `s`, added to `total` (nanoseconds).
Error addDurationTerm(std::string_view& s, uint64_t& total) {
  uint64_t whole = 0;
  size_t digits = 0;
  bool tooBig = false;
  while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    // Past this bound another digit might not fit. The loop still consumes the remaining digits so
    // that the unit is checked first: a huge number with a bad unit is a parse error, not a range
    // error.
    if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) tooBig = true;
    whole = whole * 10 + static_cast<uint64_t>(s[0] - '0');
    s.remove_prefix(1);
    ++digits;
  }
  std::string_view fraction;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    fraction = s.substr(0, n);
    s.remove_prefix(n);
  }
  // Digits on one side of the point are enough: ".5s" and "5.s" are both read, "." is not.
  if (digits == 0 && fraction.empty()) return errParse;
  size_t unitLen = 0;
  const int64_t unit = durationUnit(s, unitLen);
  // Each term needs its unit, so "10" fails here; the bare "0" is handled by parseDuration before
  // any term is read.
  if (unit == 0) return errParse;
  s.remove_prefix(unitLen);
  const uint64_t unitNanos = static_cast<uint64_t>(unit);
  if (tooBig || whole > std::numeric_limits<uint64_t>::max() / unitNanos) return errRange;
  uint64_t term = whole * unitNanos;
  // The fraction's digits, each worth a tenth of the one before; digits
  // below a nanosecond are dropped.
  uint64_t scale = unitNanos;
  // For "1.5s" the term starts at 1000000000, scale drops to 100000000 and 5 times that is added,
  // giving 1500000000. For "1.5ns" scale becomes 0 at once and the result is 1.
  for (char c : fraction) {
    scale /= 10;
    if (scale == 0) break;
    term += static_cast<uint64_t>(c - '0') * scale;
  }
  if (term > std::numeric_limits<uint64_t>::max() - total) return errRange;
  total += term;
  return Error();
}

}  // namespace

// One sign may stand in front and applies to the sum of all terms, so "-1h30m" is minus ninety
// minutes and "1h-30m" is a parse error. The value is left alone on failure, which lets a flag
// pass its own field here.
Error parseDuration(std::string_view text, std::chrono::nanoseconds& value) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    value = std::chrono::nanoseconds(0);
    return Error();
  }
  if (s.empty()) return errParse;
  uint64_t total = 0;
  while (!s.empty()) {
    if (Error err = addDurationTerm(s, total)) return err;
  }
  const uint64_t limit = uint64_t{1} << 63;
  // The negative range reaches one further than the positive one, so a total of exactly 2^63
  // nanoseconds is accepted only with a minus sign. Negating in unsigned arithmetic below avoids
  // signed overflow for that value.
  if (total > limit || (!negative && total == limit)) return errRange;
  value = std::chrono::nanoseconds(negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total));
  return Error();
}

std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Every part below skips a zero count, so zero would otherwise give an empty text, which
  // parseDuration rejects.
  if (d == nanoseconds(0)) return "0";
  std::string out;
  if (d < nanoseconds(0)) {
    out = "-";
    // The minimum has no positive counterpart, and negating it would overflow, so the maximum is
    // used for it.
    d = d == nanoseconds::min() ? nanoseconds::max() : -d;
  }
  // Appends the whole count of one unit and takes it off d, so the calls must run from the largest
  // unit down. Units with a zero count are left out: 7205 seconds gives "2h5s".
  auto part = [&](auto unit, const char* name) {
    const auto n = duration_cast<decltype(unit)>(d);
    if (n.count() == 0) return;
    out += std::to_string(n.count()) + name;
    d -= n;
  };
  part(hours(1), "h");
  part(minutes(1), "m");
  part(seconds(1), "s");
  // A remainder that is not a whole number of milliseconds is written entirely in nanoseconds,
  // never as a fraction: 1.5 milliseconds gives "1500000ns".
  if (d % milliseconds(1) == nanoseconds(0)) {
    part(milliseconds(1), "ms");
  } else {
    part(nanoseconds(1), "ns");
  }
  return out;
}

Error parseInt64(std::string_view text, int64_t& value) {
  if (text.empty()) return errParse;
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  Error err = parseUint64(s, magnitude);
  // A range error is not returned yet: it comes with the maximum magnitude, which the limit checks
  // below turn into errRange for either sign.
  if (err && !err.is(errRange)) return err;
  // The magnitude 2^63 is valid only when negative: "-9223372036854775808" is accepted, and the
  // same digits without the sign are out of range.
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!negative && magnitude >= cutoff) return errRange;
  if (negative && magnitude > cutoff) return errRange;
  if (err) return err;
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return Error();
}

// One flag with its listing data and its value. Only the value field that matches kind is used,
// and callers hold references into it, so a Flag must not move once defined.
struct FlagSet::Flag {
  enum class Kind { text, integer, list, duration, boolean };

  Kind kind;
  std::string usage;
  std::string defaultText;  // as the listing shows it, before quoting
  // Keeps the "(default ...)" note out of the listing.
  bool defaultIsZero;
  std::string text;
  int64_t integer = 0;
  std::vector<std::string> list;
  std::chrono::nanoseconds duration{0};
  bool boolean = false;
  bool given = false;  // set from the command line at least once

  // Stores a value given on the command line; on failure the old one stays.
  Error set(const std::string& value) {
    Error err = store(value);
    if (!err) given = true;
    return err;
  }

  // A list grows with each value, while for the other kinds the last value given wins.
  Error store(const std::string& value) {
    if (kind == Kind::text) {
      text = value;
      return Error();
    }
    if (kind == Kind::list) {
      list.push_back(value);
      return Error();
    }
    if (kind == Kind::duration) return parseDuration(value, duration);
    if (kind == Kind::boolean) return parseBool(value, boolean);
    int64_t parsed = 0;
    if (Error err = parseInt64(value, parsed)) return err;
    integer = parsed;
    return Error();
  }

  const char* typeWord() const {
    switch (kind) {
      case Kind::text: return "string";
      case Kind::integer: return "int";
      case Kind::list: return "value";
      case Kind::duration: return "duration";
      case Kind::boolean: return "";
    }
    return "";
  }
};

FlagSet::FlagSet(std::string name)
    : name_(std::move(name)), output_([](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      }) {}

// Defined here, where Flag is complete, because destroying the map's unique_ptrs needs the full
// type.
FlagSet::~FlagSet() = default;

FlagSet::Flag& FlagSet::define(const std::string& name, std::unique_ptr<Flag> flag) {
  std::string problem;
  if (!name.empty() && name[0] == '-') {
    problem = format("flag %q begins with -", name);
  } else if (name.find('=') != std::string::npos) {
    problem = format("flag %q contains =", name);
  } else if (flags_.count(name)) {
    problem = name_.empty() ? format("flag redefined: %s", name) : format("%s flag redefined: %s", name_, name);
  }
  if (!problem.empty()) {
    output_(problem + "\n");
    std::abort();
  }
  // The reference is to the heap object, not to the map's slot, so it stays valid as more flags
  // are added.
  return *(flags_[name] = std::move(flag));
}

std::string& FlagSet::defineString(const std::string& name, std::string defaultValue, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->kind = Flag::Kind::text;
  flag->usage = std::move(usage);
  // Must be read before defaultValue is moved from below.
  flag->defaultIsZero = defaultValue.empty();
  flag->defaultText = defaultValue;
  flag->text = std::move(defaultValue);
  return define(name, std::move(flag)).text;
}

int64_t& FlagSet::defineInt(const std::string& name, int64_t defaultValue, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->kind = Flag::Kind::integer;
  flag->usage = std::move(usage);
  flag->defaultIsZero = defaultValue == 0;
  flag->defaultText = std::to_string(defaultValue);
  flag->integer = defaultValue;
  return define(name, std::move(flag)).integer;
}

std::vector<std::string>& FlagSet::defineStringList(const std::string& name, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->kind = Flag::Kind::list;
  flag->usage = std::move(usage);
  flag->defaultIsZero = true;
  return define(name, std::move(flag)).list;
}

std::chrono::nanoseconds& FlagSet::defineDuration(const std::string& name, std::string defaultText,
                                                 std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->kind = Flag::Kind::duration;
  flag->usage = std::move(usage);
  // The default goes through the same parser as the command line; one it cannot read ends the
  // process, like a bad name.
  if (Error err = parseDuration(defaultText, flag->duration)) {
    output_(format("flag %q: default %q is no duration\n", name, defaultText));
    std::abort();
  }
  flag->defaultIsZero = flag->duration == std::chrono::nanoseconds(0);
  flag->defaultText = std::move(defaultText);
  return define(name, std::move(flag)).duration;
}

bool& FlagSet::defineBool(const std::string& name, bool defaultValue, std::string usage) {
  auto flag = std::make_unique<Flag>();
  flag->kind = Flag::Kind::boolean;
  flag->usage = std::move(usage);
  flag->defaultIsZero = !defaultValue;
  flag->defaultText = defaultValue ? "true" : "false";
  flag->boolean = defaultValue;
  return define(name, std::move(flag)).boolean;
}

// Only the remainder is reset. Values and given marks from an earlier call persist, and flags set
// before a failing argument keep their new values.
Error FlagSet::parse(const std::vector<std::string>& args) {
  rest_ = args;
  Error err;
  while (parseOne(err)) {
  }
  return err;
}

bool FlagSet::parseOne(Error& err) {
  if (rest_.empty()) return false;
  // A copy, because the front element is erased while its text is still needed.
  const std::string arg = rest_.front();
  if (arg.size() < 2 || arg[0] != '-') return false;  // a non-flag, "-" included
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is dropped
      rest_.erase(rest_.begin());
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = fail(format("bad flag syntax: %s", arg));
    return false;
  }
  rest_.erase(rest_.begin());

  bool hasValue = false;
  std::string value;
  // Splits at the first "=", so "-a=b=c" gives the value "b=c". "-a=" gives an empty value that
  // counts as given and does not take the next argument.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when no flag of that name is defined, so a program may define its own "h" or
    // "help". No message line is written, just the usage.
    if (name == "help" || name == "h") {
      output_(usage());
      err = errHelp;
      return false;
    }
    err = fail(format("flag provided but not defined: -%s", name));
    return false;
  }
  // A switch alone is set; every other flag takes a value, the next
  // argument when none is joined.
  if (!hasValue && it->second->kind == Flag::Kind::boolean) {
    value = "true";
    hasValue = true;
  }
  // The next argument is taken whatever it looks like, so "-n -5" gives the flag n the value -5.
  if (!hasValue && !rest_.empty()) {
    value = rest_.front();
    rest_.erase(rest_.begin());
    hasValue = true;
  }
  if (!hasValue) {
    err = fail(format("flag needs an argument: -%s", name));
    return false;
  }
  if (Error setErr = it->second->set(value)) {
    err = fail(format("invalid value %q for flag -%s: %v", value, name, setErr));
    return false;
  }
  return true;
}

// Writes the message and usage before moving the message into the returned error.
Error FlagSet::fail(std::string message) {
  output_(message + "\n");
  output_(usage());
  return newError(std::move(message));
}

bool FlagSet::given(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->given;
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : format("Usage of %s:\n", name_);
  return out + defaults();
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value and replaces the type word.
    std::string usageText = flag->usage;
    std::string typeWord = flag->typeWord();
    // The quotes are dropped and the word stays: "listen on `port`" lists the type word port and
    // the text "listen on port". A single unmatched back-quote is left as it is.
    if (size_t open = usageText.find('`'); open != std::string::npos) {
      if (size_t close = usageText.find('`', open + 1); close != std::string::npos) {
        typeWord = usageText.substr(open + 1, close - open - 1);
        usageText = usageText.substr(0, open) + typeWord + usageText.substr(close + 1);
      }
    }
    if (!typeWord.empty()) line += " " + typeWord;
    // Only a one-byte name without a type word leaves room for the tab.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Continuation lines get the same indent as the first line of the description.
    for (char c : usageText) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!flag->defaultIsZero) {
      line += flag->kind == Flag::Kind::text ? format(" (default %q)", flag->defaultText)
                                             : format(" (default %v)", flag->defaultText);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace pw
