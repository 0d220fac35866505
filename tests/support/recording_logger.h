#ifndef PW_TESTS_SUPPORT_RECORDING_LOGGER_H_
#define PW_TESTS_SUPPORT_RECORDING_LOGGER_H_

#include <chrono>
#include <condition_variable>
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
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(message);
    }
    more_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until `n` lines have been written (false when `limit` passed
  // first): for lines of work that goes on after an answer.
  bool waitForLines(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return more_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable more_;
  std::vector<std::string> lines_;
};

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_RECORDING_LOGGER_H_
