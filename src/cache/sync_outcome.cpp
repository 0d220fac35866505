/*
 * Turns check outcomes into words and error values; a cooldown error keeps its wait as a duration
 * and words it only in text().
 */
#include "cache/sync_outcome.h"

#include <memory>

#include "base/format.h"

namespace pw {

const Error errSyncBusy = newError("同步进行中");
const Error errUpstream = newError("上游不可用");

std::string_view syncStatusWord(SyncStatus status) {
  switch (status) {
    case SyncStatus::upToDate:
      return "up_to_date";
    case SyncStatus::updated:
      return "updated";
    case SyncStatus::reDownloaded:
      return "re_downloaded";
  }
  return "up_to_date";
}

std::string CooldownError::text() const {
  // Whole seconds and the rest are converted apart: 2500000000 ns gives 2 + 0.5 = 2.5.
  double seconds = static_cast<double>(wait_.count() / 1000000000) +
                   static_cast<double>(wait_.count() % 1000000000) / 1e9;
  return format("操作过于频繁，请 %.0f 秒后重试", seconds);
}

Error cooldownError(std::chrono::nanoseconds wait) { return Error(std::make_shared<CooldownError>(wait)); }

}  // namespace pw
