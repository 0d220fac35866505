#ifndef PW_SERVER_STATUS_HANDLER_H_
#define PW_SERVER_STATUS_HANDLER_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cache/shim.h"
#include "server/http_types.h"

namespace pw {

// One setting in force, as status shows it: its value already safe to show
// (no password, a key file by its name only) and where it came from ("flag",
// "default"; "" when unknown).
struct ShownSetting {
  std::string name;
  std::string value;
  std::string source;
};

// What the serve command knows of itself that the service object does not.
struct ServiceFacts {
  std::string program;  // the executable's path
  int64_t port = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::vector<ShownSetting> settings;
};

// GET (or HEAD) /__status: what the service runs and why, one JSON
// document (statusJson()) with "Cache-Control: no-store". Guarded like
// /__health: only requests addressed to a loopback name reach it. Answered
// at once, on the calling (I/O) thread.
void handleStatus(Shim& shim, const ServiceFacts& facts, const Request& r, Response& w);

// The status document, compact, without the final line feed; `now` is the
// moment it describes.
std::string statusJson(const ShimStatus& s, const ServiceFacts& facts, const std::string& upstream,
                       const std::string& cacheRoot, std::chrono::steady_clock::time_point now);

}  // namespace pw

#endif  // PW_SERVER_STATUS_HANDLER_H_
