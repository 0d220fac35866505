#ifndef PW_MAIN_START_REPORT_H_
#define PW_MAIN_START_REPORT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace pw {

// What `serve` tells the `start` that started it: each listener that could
// not be opened, as soon as it fails, then either that it serves or the
// error that ended it. With it `start` names the real cause at once instead
// of waiting for an answer that will not come. One line per event.
//
// The serve side. Silent when the process was not started by `start`; the
// channel closes after the last event, so that the service writes nothing
// there while it runs.
class StartReport {
 public:
  // The channel this process was started with, if any.
  static StartReport fromStarter() { return StartReport(sys::openStartReport()); }
  explicit StartReport(std::unique_ptr<sys::StartReportChannel> channel) : channel_(std::move(channel)) {}

  // The listener on `host` could not be opened, for `err`.
  void listenerFailed(const std::string& host, const Error& err);
  // Every open listener serves; the last event.
  void serving();
  // The command ends with `err` before it served; the last event. No error:
  // nothing to tell (another instance serves), the channel just closes.
  void finished(const Error& err);

 private:
  void send(std::string line);
  std::unique_ptr<sys::StartReportChannel> channel_;
};

// The start side: one event read back from a line.
struct StartEvent {
  enum class Kind { kListenerFailed, kServing, kFailed };
  Kind kind;
  std::string host;  // kListenerFailed: the address that could not be opened
  std::string text;  // kListenerFailed, kFailed: the error's text
};

// Collects the bytes of the channel and gives back the complete events.
class StartEventReader {
 public:
  std::vector<StartEvent> add(std::string_view bytes);

 private:
  std::string pending_;
};

}  // namespace pw

#endif  // PW_MAIN_START_REPORT_H_
