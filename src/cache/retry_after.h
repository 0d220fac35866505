#ifndef PW_CACHE_RETRY_AFTER_H_
#define PW_CACHE_RETRY_AFTER_H_

#include <chrono>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/mutex.h"

namespace pw {

// Whether an answer of this status asks the client to come back later: a
// server that is too busy (503) or a client that asks too often (429).
inline bool asksForLater(int status) { return status == 429 || status == 503; }

// The longest the service waits because the upstream asked it to: a
// server's mistake (a year, a date far ahead) never stops a desktop's checks
// for longer than a day.
inline constexpr std::chrono::hours kLongestRetryAfter{24};

// How long a Retry-After value asks to wait: its whole seconds, or the time
// it names less `now` (zero for a time already past), at most
// kLongestRetryAfter. Nothing when the value is neither.
std::optional<std::chrono::seconds> retryAfterDelay(std::string_view value, std::chrono::system_clock::time_point now);

// The longest wait that the upstream, answering the requests of one check
// with 429 or 503 and a Retry-After, asked for: the service's own checks
// wait for it, counted from the check's end (a little longer than asked,
// never shorter).
//
// Thread safety: safe for use by many threads; `mu_` is a leaf lock held
// for one look or change.
class RetryAfterRecord {
 public:
  void clear() EXCLUDES(mu_);
  // Keeps `wait` when it is longer than what is kept.
  void note(std::chrono::seconds wait) EXCLUDES(mu_);
  std::optional<std::chrono::seconds> longest() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::optional<std::chrono::seconds> longest_ GUARDED_BY(mu_);
};

}  // namespace pw

#endif  // PW_CACHE_RETRY_AFTER_H_
