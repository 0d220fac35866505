#ifndef PW_BASE_LOGGER_H_
#define PW_BASE_LOGGER_H_

#include <string_view>

#include "base/format.h"

namespace pw {

// The service's line logger. An implementation stamps each message with the
// local date and time, ends it with one line feed and writes it whole; it is
// safe for use by many threads and never reports a failed write.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void write(std::string_view message) = 0;

  template <class... Args>
  void printf(std::string_view fmt, const Args&... args) {
    write(format(fmt, args...));
  }
};

// A logger that drops every line.
class DiscardLogger : public Logger {
 public:
  void write(std::string_view) override {}
};

}  // namespace pw

#endif  // PW_BASE_LOGGER_H_
