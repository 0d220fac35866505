/*
 * Turns a Retry-After value into a wait between zero and the cap, and keeps the longest wait noted
 * since the last clear().
 */
#include "cache/retry_after.h"

#include <algorithm>

#include "base/http_date.h"

namespace pw {

std::optional<std::chrono::seconds> retryAfterDelay(std::string_view value, std::chrono::system_clock::time_point now) {
  // Seconds first: a date never consists of digits alone.
  const std::chrono::seconds longest = kLongestRetryAfter;
  if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t n = 0;
    // Testing the cap after each digit keeps n from overflowing however long the value is: "99999"
    // passes 86400 at its fifth digit and gives 24 hours.
    for (char c : value) {
      n = n * 10 + (c - '0');
      if (n > longest.count()) return longest;
    }
    return std::chrono::seconds(n);
  }
  std::optional<std::chrono::sys_seconds> at = parseHttpDate(value);
  if (!at) return std::nullopt;
  // Rounded up so that the wait never ends early: 1.2 seconds left gives 2.
  return std::clamp(std::chrono::ceil<std::chrono::seconds>(*at - now), std::chrono::seconds(0), longest);
}

void RetryAfterRecord::clear() {
  MutexLock lock(mu_);
  longest_.reset();
}

void RetryAfterRecord::note(std::chrono::seconds wait) {
  MutexLock lock(mu_);
  if (!longest_ || wait > *longest_) longest_ = wait;
}

std::optional<std::chrono::seconds> RetryAfterRecord::longest() const {
  MutexLock lock(mu_);
  return longest_;
}

}  // namespace pw
