#ifndef PW_MAIN_LOG_SINK_H_
#define PW_MAIN_LOG_SINK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/logger.h"

namespace pw {

// The per-user folder of the add-in: $LOCALAPPDATA, else the system's
// per-user cache folder, else "" (relative to the working directory),
// followed by "KaViNorWPS" and "cache" / "shim.log".
std::string defaultCacheDir();
std::string defaultLogPath();
// defaultLogPath() for the given per-user folder in place of $LOCALAPPDATA.
std::string defaultLogPathUnder(const std::string& localAppData);

// The files of a log at `path`: the file, then its older generation.
std::vector<std::string> logFiles(const std::string& path);

// Log files larger than this are rotated when the sink opens.
inline constexpr uint64_t kLogRotateBytes = 5242880;

// An open log sink: the logger, and the closer that the owner runs once when
// it is done. Lines written after the closer has run reach standard error
// only.
struct LogSink {
  std::shared_ptr<Logger> logger;
  std::function<void()> close;
};

// Writes a whole line to a stream; false when the write failed or was short.
using StreamWriter = std::function<bool(std::string_view)>;

// Opens the sink for `path`: lines go to `console` (serve passes standard
// error, sys::writeStderr) and, unless `path` is empty, are appended to the
// file (its directory made first; a file larger than kLogRotateBytes becomes
// PATH.1 first). A line goes to the file even when the console cannot be
// written. With an error, no sink.
std::pair<LogSink, Error> newLogger(const std::string& path, StreamWriter console);

// "YYYY/MM/DD HH:MM:SS message\n" for the given local time fields; the line
// feed is added only when the message lacks one.
std::string logLine(int year, int month, int day, int hour, int minute, int second, std::string_view message);

}  // namespace pw

#endif  // PW_MAIN_LOG_SINK_H_
