#ifndef PW_CACHE_SYNC_OUTCOME_H_
#define PW_CACHE_SYNC_OUTCOME_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pw {

// What a check that succeeded did: nothing to download, a switch to the
// version the upstream named, or the active version downloaded afresh.
enum class SyncStatus { upToDate, updated, reDownloaded };

// The word for `status` in an answer: "up_to_date", "updated" or
// "re_downloaded".
std::string_view syncStatusWord(SyncStatus status);

// The outcome of one version check; meaningful only without an error.
struct SyncResult {
  SyncStatus status = SyncStatus::upToDate;
  std::string fromVersion;  // active version when the check began; "" for "live"
  std::string version;      // the version named by the upstream
  bool force = false;
  int64_t files = 0;        // files stored by the download; 0 when up to date
  std::chrono::nanoseconds duration{0};
  int64_t reused = 0;  // of the files stored, those taken over from the active version
  int64_t bytes = 0;   // the bodies of the downloaded files, as received
  // What the answer says where the status alone does not tell it (a staged
  // release whose turn has not come); "" for the status's own words.
  std::string message{};
};

// "同步进行中": a check is already running.
extern const Error errSyncBusy;
// "上游不可用": the upstream did not deliver; always wrapped as "%w: ...".
extern const Error errUpstream;

// A check refused because the previous one of its kind ended too recently.
class CooldownError : public ErrorValue {
 public:
  explicit CooldownError(std::chrono::nanoseconds wait) : wait_(wait) {}
  std::chrono::nanoseconds wait() const { return wait_; }
  // "操作过于频繁，请 %.0f 秒后重试" with the wait in seconds.
  std::string text() const override;

 private:
  std::chrono::nanoseconds wait_;
};

Error cooldownError(std::chrono::nanoseconds wait);

}  // namespace pw

#endif  // PW_CACHE_SYNC_OUTCOME_H_
