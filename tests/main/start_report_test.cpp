// The lines between serve and the start that waits for it: what serve
// writes reads back as the same events, however the pipe cuts the bytes.
#include "main/start_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pw {
namespace {

// Keeps what is written, as the pipe would carry it.
class RecordingChannel : public sys::StartReportChannel {
 public:
  explicit RecordingChannel(std::string* bytes) : bytes_(bytes) {}
  void write(std::string_view bytes) override { bytes_->append(bytes); }

 private:
  std::string* bytes_;
};

std::string describe(const StartEvent& e) {
  const char* kinds[] = {"listener-failed", "serving", "failed"};
  return std::string(kinds[static_cast<int>(e.kind)]) + "|" + e.host + "|" + e.text;
}

TEST(StartReportTest, EventsReadBackWhateverTheChunks) {
  std::string bytes;
  {
    StartReport report(std::make_unique<RecordingChannel>(&bytes));
    report.listenerFailed("127.0.0.1", newError("listen tcp 127.0.0.1:80: bind: in use"));
    // Tabs and line breaks in a text would split the line.
    report.listenerFailed("::1", newError("two\tfields\nand a line"));
    report.serving();
    report.finished(newError("too late"));  // after the last event: not sent
  }
  const std::vector<std::string> want = {
      "listener-failed|127.0.0.1|listen tcp 127.0.0.1:80: bind: in use",
      "listener-failed|::1|two fields and a line",
      "serving||",
  };
  for (size_t chunk : {bytes.size(), size_t{1}, size_t{7}}) {
    StartEventReader reader;
    std::vector<std::string> got;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      for (const StartEvent& e : reader.add(std::string_view(bytes).substr(at, chunk))) got.push_back(describe(e));
    }
    EXPECT_EQ(got, want) << "chunks of " << chunk;
  }
}

TEST(StartReportTest, AnErrorBeforeServingEndsTheReport) {
  std::string bytes;
  StartReport report(std::make_unique<RecordingChannel>(&bytes));
  report.finished(newError("无法监听 127.0.0.1:80（端口被占用？）"));
  report.serving();
  StartEventReader reader;
  auto events = reader.add(bytes);
  ASSERT_EQ(events.size(), 1u) << bytes;
  EXPECT_EQ(describe(events[0]), "failed||无法监听 127.0.0.1:80（端口被占用？）");

  // Success (another instance serves) has nothing to tell; a line of an
  // unknown kind and an unfinished line give no event.
  std::string none;
  StartReport(std::make_unique<RecordingChannel>(&none)).finished(Error());
  EXPECT_EQ(none, "");
  EXPECT_TRUE(StartEventReader().add("ready-later\tx\nserving").empty());
}

}  // namespace
}  // namespace pw
