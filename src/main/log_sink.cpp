#include "main/log_sink.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/file_modes.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace pw {
namespace {

std::string baseFolder() {
  std::string base = sys::getenv("LOCALAPPDATA");
  if (base.empty()) base = sys::userCacheDir().first;  // a failed lookup leaves it empty
  return base;
}

// Writes each line whole under one lock: to standard error, then to the file
// (if any). The file gets the line whatever became of the first write, so a
// process without a usable standard error still keeps its log.
class SinkLogger : public Logger {
 public:
  SinkLogger(StreamWriter writeStderr, std::unique_ptr<fs::AppendFile> file)
      : writeStderr_(std::move(writeStderr)), file_(std::move(file)) {}

  void write(std::string_view message) override {
    std::lock_guard lock(mu_);
    std::time_t now = std::time(nullptr);
    // std::localtime shares one result buffer; the lock keeps it to one
    // caller at a time, and nothing else in the service uses it.
    const std::tm* t = std::localtime(&now);
    std::string line = t ? logLine(t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec,
                                   message)
                         : logLine(1970, 1, 1, 0, 0, 0, message);
    writeStderr_(line);
    if (file_) file_->write(line);
  }

  void close() {
    std::lock_guard lock(mu_);
    if (file_) file_->close();
    file_.reset();
  }

 private:
  std::mutex mu_;
  StreamWriter writeStderr_;
  std::unique_ptr<fs::AppendFile> file_;
};

}  // namespace

std::string defaultCacheDir() { return fs::join({baseFolder(), "KaViNorWPS", "cache"}); }

std::string defaultLogPath() { return defaultLogPathUnder(baseFolder()); }

std::string defaultLogPathUnder(const std::string& localAppData) {
  return fs::join({localAppData, "KaViNorWPS", "shim.log"});
}

std::vector<std::string> logFiles(const std::string& path) { return {path, path + ".1"}; }

std::string logLine(int year, int month, int day, int hour, int minute, int second, std::string_view message) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", year, month, day, hour, minute, second);
  std::string line = stamp;
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

std::pair<LogSink, Error> newLogger(const std::string& path, StreamWriter writeStderr) {
  if (path.empty()) {
    return {LogSink{std::make_shared<SinkLogger>(std::move(writeStderr), nullptr), [] {}}, Error()};
  }
  if (Error err = fs::makeDirs(fs::dir(path), kDirMode)) return {LogSink{}, err};

  // One older generation; failures leave the sink appending to the old file.
  std::string older = logFiles(path).back();
  auto [info, statErr] = fs::stat(path);
  if (!statErr && info.size > kLogRotateBytes) {
    fs::remove(older);
    fs::rename(path, older);
  }

  auto file = std::make_unique<fs::AppendFile>();
  if (Error err = file->open(path)) return {LogSink{}, err};
  auto logger = std::make_shared<SinkLogger>(std::move(writeStderr), std::move(file));
  return {LogSink{logger, [logger] { logger->close(); }}, Error()};
}

}  // namespace pw
