/*
 * Expands format strings from an array of typed arguments. formatArgs() hands each verb the next
 * argument, and defaultForm() renders by the argument's type, not by the verb. errorfArgs()
 * formats first, then scans the format again to find the argument of %w, so both scans must step
 * over verbs alike.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>

#include "base/quote.h"

namespace pw {
namespace {

// Merges the lambdas into one visitor. std::visit needs a match for each kind in the variant, so a
// kind that no lambda accepts does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string defaultForm(const FormatArg& arg) {
  return std::visit(
      Overload{
          [](std::string_view s) { return std::string(s); },
          [](int64_t n) { return std::to_string(n); },
          [](double d) {
            char buf[64];
            // Without a precision this is the shortest text that reads back as the same double,
            // such as "0.1".
            auto res = std::to_chars(buf, buf + sizeof buf, d);
            return std::string(buf, res.ptr);
          },
          [](bool b) { return std::string(b ? "true" : "false"); },
          [](const Error& e) { return e.text(); },
          [](const std::vector<std::string>* list) {
            std::string out = "[";
            for (size_t i = 0; i < list->size(); ++i) {
              if (i) out += ' ';
              out += (*list)[i];
            }
            return out + "]";
          },
      },
      arg.value());
}

std::string roundedWhole(const FormatArg& arg) {
  double d = 0;
  if (auto* p = std::get_if<double>(&arg.value())) {
    d = *p;
  } else if (auto* n = std::get_if<int64_t>(&arg.value())) {
    d = static_cast<double>(*n);
  } else {
    return "%!f(" + defaultForm(arg) + ")";
  }
  // to_chars converts the exact binary value, so a true half goes to even.
  char buf[400];
  // The largest double has 309 digits before the point, so the buffer holds any finite value with
  // its sign.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string formatArgs(std::string_view fmt, const FormatArg* args, size_t count) {
  std::string out;
  out.reserve(fmt.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A percent sign at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    std::string_view rest = fmt.substr(i + 1);
    if (rest[0] == '%') {
      out += '%';
      ++i;
      continue;
    }
    bool whole = rest.substr(0, 3) == ".0f";
    char verb = whole ? 'f' : rest[0];
    // Stops on the verb's last character; the loop's own increment moves past it.
    i += whole ? 3 : 1;
    if (next >= count) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    switch (verb) {
      case 'q':
        out += quote(defaultForm(arg));
        break;
      case 'f':
        out += roundedWhole(arg);
        break;
      default:  // s, d, v, w all print the default form of their argument
        out += defaultForm(arg);
        break;
    }
  }
  return out;
}

Error errorfArgs(std::string_view fmt, const FormatArg* args, size_t count) {
  std::string text = formatArgs(fmt, args, count);
  // Find the argument of the first %w.
  size_t index = 0;
  for (size_t i = 0; i + 1 < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    char verb = fmt[i + 1];
    if (verb == '%') {
      ++i;
      continue;
    }
    if (verb == 'w') {
      if (index < count) {
        // If the argument is not an Error, the result is a plain error with the same text; a later
        // %w is not tried.
        if (auto* cause = std::get_if<Error>(&args[index].value())) return wrapError(text, *cause);
      }
      break;
    }
    // Together with the two increments that follow, this skips all four characters of "%.0f",
    // which uses one argument.
    if (fmt.substr(i + 1, 3) == ".0f") i += 2;
    ++index;
    ++i;
  }
  return newError(std::move(text));
}

}  // namespace pw
