#ifndef PW_CACHE_CHECK_RECORD_H_
#define PW_CACHE_CHECK_RECORD_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "cache/sync_outcome.h"

// What every version check leaves for a person to ask about (`status`):
// which kind of check it was, when it ran and for how long, what it decided
// or why it failed, and what it cost. IT reads it to learn why a desktop
// runs the version it runs, without reading the log.
namespace pw {

enum class CheckKind {
  kStartup,    // the check of the service's start
  kRequested,  // asked for by a client (POST /__sync)
  kForced,     // a forced re-download asked for by a client
  kPeriodic,   // one of the checks that the service schedules itself
};

// "startup", "requested", "forced", "periodic".
std::string_view checkKindWord(CheckKind kind);

// Why a check failed, as one word a script can test: "timeout" (its time
// ran out), "cancelled" (the service stopped, or the client went away),
// "upstream_failed" (the upstream did not deliver, or delivered what this
// service refuses: the message says which) or "internal_error" (the disk,
// or anything else of this machine).
std::string_view failureCause(const Error& err);

struct CheckRecord {
  CheckKind kind = CheckKind::kStartup;
  std::chrono::system_clock::time_point started{};
  std::chrono::nanoseconds duration{0};
  bool ok = false;
  // "updated", "re_downloaded" or "up_to_date"; "failed" when it failed.
  std::string result{};
  std::string message{};  // the error's text; "" on success
  std::string cause{};    // failureCause(); "" on success
  std::string fromVersion{};  // the active version when it began; "" for "live"
  std::string version{};      // the version the upstream named; "" when unknown
  // What the download cost: files fetched from the upstream, files taken
  // over from the active version, and the bytes of the bodies received.
  int64_t filesDownloaded = 0;
  int64_t filesReused = 0;
  int64_t bytesDownloaded = 0;
};

// The record of a check that began at `started` (wall clock, for people)
// and `begun` (monotonic, for its duration) and ended with `outcome`.
CheckRecord checkRecordOf(CheckKind kind, std::chrono::system_clock::time_point started, Clock::time_point begun,
                          const SyncResult& result, const Error& err);

// The log line of a check that succeeded, naming what it cost:
// "版本校验（启动时）：已更新到 2.1.0（下载 3 个文件，沿用 197 个，收到 52817 字节），用时 812 毫秒".
// "" for a failed check, whose error has a line of its own.
std::string outcomeLine(const CheckRecord& record);

// The checks of this run that status reports: the last one, and the last
// failure while no success has come after it.
struct CheckHistoryView {
  std::optional<CheckRecord> last;
  std::optional<CheckRecord> lastFailure;
};

// Thread safety: `mu_` is a leaf, held for one copy in or out.
class CheckHistory {
 public:
  void record(CheckRecord record) EXCLUDES(mu_);
  CheckHistoryView view() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::optional<CheckRecord> last_ GUARDED_BY(mu_);
  std::optional<CheckRecord> lastFailure_ GUARDED_BY(mu_);
};

}  // namespace pw

#endif  // PW_CACHE_CHECK_RECORD_H_
