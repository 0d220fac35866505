#ifndef PW_MAIN_STATUS_COMMAND_H_
#define PW_MAIN_STATUS_COMMAND_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/status_handler.h"

namespace pw {

// Exit codes of `status`, for monitoring scripts.
inline constexpr int kStatusOk = 0;            // the last check succeeded, or none has run
inline constexpr int kStatusCheckFailed = 1;   // the last check failed
inline constexpr int kStatusNotRunning = 3;    // no service answers on the port

// The `status` command: asks the service on the loopback port for
// /__status and prints it for a person, or as the one JSON document with
// -json. With no service answering it says so and tells what a service
// would serve from the cache on disk (-cache). The exit code is one of the
// above; an error (bad flags) makes it 1 through the dispatch.
std::pair<int, Error> cmdStatus(const std::vector<std::string>& args);

// The person's reading of a status document; an error when `json` is not
// one.
std::pair<std::string, Error> statusText(std::string_view json);

// What a service would serve from the cache at `cacheRoot` if it started
// now, for a person or as a JSON document, beginning with the words that no
// service answers on `port`.
std::string fromDiskText(const std::string& cacheRoot, int64_t port, bool asJson);

// Settings as a person reads them: "设置：" and one line each, with where it
// came from; "" for none.
std::string shownSettingsText(const std::vector<ShownSetting>& settings);

// The value of the setting `name` in a status document; "" when absent.
std::string statusSetting(std::string_view json, std::string_view name);

// The service's status document on `port`: 127.0.0.1 first, then [::1].
// "" when nothing answers there; an error when something answers that is
// not a service of this program.
std::pair<std::string, Error> fetchStatus(int port);

}  // namespace pw

#endif  // PW_MAIN_STATUS_COMMAND_H_
