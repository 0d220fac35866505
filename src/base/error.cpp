/*
 * Builds error values linked into chains, where a null pointer means success and also ends the
 * chain. The factories allocate a shared value; unwrap() steps to its cause, and is() repeats that
 * from the outermost error inwards. System errors keep the default cause(), so they end a chain.
 */
#include "base/error.h"

#include <cctype>

namespace pw {
namespace {

class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError : public ErrorValue {
 public:
  WrapError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  Error cause() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error ErrorValue::cause() const { return Error(); }

std::string Error::text() const { return value_ ? value_->text() : "<nil>"; }

Error Error::unwrap() const { return value_ ? value_->cause() : Error(); }

bool Error::is(const Error& target) const {
  // The loop stops before it compares a null value, so an empty target needs its own answer: it
  // matches success only.
  if (!target) return !*this;
  for (Error e = *this; e; e = e.unwrap()) {
    // Compares addresses, not texts: two newError("x") results do not match each other.
    if (e.value_ == target.value_) return true;
  }
  return false;
}

Error newError(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error wrapError(std::string text, Error cause) {
  return Error(std::make_shared<WrapError>(std::move(text), std::move(cause)));
}

std::string SystemError::text() const {
  // Reasons read like the rest of an error chain: in lower case.
  std::string reason = code_.message();
  // tolower() is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string out = op_;
  if (!path_.empty()) out += (out.empty() ? "" : " ") + path_;
  return out + ": " + reason;
}

Error systemError(std::string op, std::string path, std::error_code code) {
  return Error(std::make_shared<SystemError>(std::move(op), std::move(path), code));
}

bool isNotExist(const Error& err) {
  const SystemError* sys = err.as<SystemError>();
  return sys && sys->code() == std::errc::no_such_file_or_directory;
}

}  // namespace pw
