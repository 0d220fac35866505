/*
 * Defines the shared errors of a version check and the text of a cooldown refusal.
 */
#include "cache/sync_outcome.h"

#include <memory>

#include "base/format.h"

namespace pw {

const Error errSyncBusy = newError("同步进行中");
const Error errUpstream = newError("上游不可用");

std::string CooldownError::text() const {
  // For 1700000000 ns this is 1 + 0.7, which the format rounds to 2.
  double seconds = static_cast<double>(wait_.count() / 1000000000) +
                   static_cast<double>(wait_.count() % 1000000000) / 1e9;
  return format("操作过于频繁，请 %.0f 秒后重试", seconds);
}

Error cooldownError(std::chrono::nanoseconds wait) { return Error(std::make_shared<CooldownError>(wait)); }

}  // namespace pw
