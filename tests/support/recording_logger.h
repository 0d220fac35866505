#ifndef PW_TESTS_SUPPORT_RECORDING_LOGGER_H_
#define PW_TESTS_SUPPORT_RECORDING_LOGGER_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace pw::test {

// A logger that keeps every line, for tests that check what was logged.
class RecordingLogger : public Logger {
 public:
  void write(std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_RECORDING_LOGGER_H_
