#ifndef PW_BASE_ERROR_H_
#define PW_BASE_ERROR_H_

#include <memory>
#include <string>
#include <system_error>

namespace pw {

class Error;

// The dynamic part of an error. Concrete kinds derive from it; an "as" test
// finds them on a chain with dynamic_cast.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string text() const = 0;
  // The error this one wraps, or none.
  virtual Error cause() const;
};

// An error value: empty means success. Cheap to copy; identity (for the "is"
// test) is the identity of the shared ErrorValue, so a sentinel made once with
// newError() is recognised anywhere on a chain of wrapping errors.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  // True when there is an error.
  explicit operator bool() const { return value_ != nullptr; }
  // The text; "<nil>" for no error, as %v prints it.
  std::string text() const;
  // The wrapped error, or none.
  Error unwrap() const;
  // True when this error or one it wraps, at any depth, is `target` itself.
  bool is(const Error& target) const;
  // The first error of kind T on the chain, or null.
  template <class T>
  const T* as() const {
    for (Error e = *this; e; e = e.unwrap()) {
      if (auto* t = dynamic_cast<const T*>(e.value_.get())) return t;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A new error with a fixed text, distinct from every other.
Error newError(std::string text);
// An error with the given text that wraps `cause`.
Error wrapError(std::string text, Error cause);

// An error of the operating system: text "<op> <path>: <reason>", in the
// manner of a file-system error naming its operation and path.
class SystemError : public ErrorValue {
 public:
  SystemError(std::string op, std::string path, std::error_code code)
      : op_(std::move(op)), path_(std::move(path)), code_(code) {}
  std::string text() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  std::error_code code() const { return code_; }

 private:
  std::string op_;
  std::string path_;
  std::error_code code_;
};

Error systemError(std::string op, std::string path, std::error_code code);
// True when the chain holds a SystemError saying that the path does not exist.
bool isNotExist(const Error& err);

}  // namespace pw

#endif  // PW_BASE_ERROR_H_
