#ifndef PW_BASE_FORMAT_H_
#define PW_BASE_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace pw {

// One argument of format(): the kinds of value the program's texts print.
class FormatArg {
 public:
  using Value = std::variant<std::string_view, int64_t, double, bool, Error,
                             const std::vector<std::string>*>;

  FormatArg(std::string_view s) : value_(s) {}
  FormatArg(const std::string& s) : value_(std::string_view(s)) {}
  FormatArg(const char* s) : value_(std::string_view(s)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FormatArg(T n) : value_(static_cast<int64_t>(n)) {}
  FormatArg(double d) : value_(d) {}
  FormatArg(bool b) : value_(b) {}
  FormatArg(const Error& e) : value_(e) {}
  FormatArg(const std::vector<std::string>& list) : value_(&list) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// Formats with the verbs of the program's texts:
//   %s  a text (an error prints its text)
//   %d  a decimal integer
//   %v  a value in its default form: an error's text or "<nil>", a list of
//       texts as "[a b c]", true/false, numbers in decimal
//   %q  a double-quoted text with escapes (see quote.h)
//   %w  the text of an error (errorf() also wraps it)
//   %.0f a number rounded to a whole number, an exact half to even
//   %%  a percent sign
// A verb without an argument prints "%!v(MISSING)"; extra arguments are ignored.
std::string formatArgs(std::string_view fmt, const FormatArg* args, size_t count);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(std::string_view())};
  return formatArgs(fmt, list, sizeof...(Args));
}

// An error whose text is format(fmt, args...) and that wraps the argument of
// the first %w verb, if any.
Error errorfArgs(std::string_view fmt, const FormatArg* args, size_t count);

template <class... Args>
Error errorf(std::string_view fmt, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(std::string_view())};
  return errorfArgs(fmt, list, sizeof...(Args));
}

}  // namespace pw

#endif  // PW_BASE_FORMAT_H_
