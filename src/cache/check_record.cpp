#include "cache/check_record.h"

#include "base/context.h"

namespace pw {

std::string_view checkKindWord(CheckKind kind) {
  switch (kind) {
    case CheckKind::kStartup: return "startup";
    case CheckKind::kRequested: return "requested";
    case CheckKind::kForced: return "forced";
    case CheckKind::kPeriodic: return "periodic";
  }
  return "startup";
}

std::string_view failureCause(const Error& err) {
  if (err.is(errDeadlineExceeded)) return "timeout";
  if (err.is(errCanceled)) return "cancelled";
  if (err.is(errUpstream)) return "upstream_failed";
  return "internal_error";
}

CheckRecord checkRecordOf(CheckKind kind, std::chrono::system_clock::time_point started, Clock::time_point begun,
                          const SyncResult& result, const Error& err) {
  CheckRecord r;
  r.kind = kind;
  r.started = started;
  r.duration = Clock::now() - begun;
  r.ok = !err;
  r.result = err ? std::string("failed") : std::string(syncStatusWord(result.status));
  if (err) {
    r.message = err.text();
    r.cause = std::string(failureCause(err));
  }
  r.fromVersion = result.fromVersion;
  r.version = result.version;
  return r;
}

void CheckHistory::record(CheckRecord record) {
  MutexLock lock(mu_);
  if (record.ok) {
    lastFailure_.reset();  // a success after it settles it
  } else {
    lastFailure_ = record;
  }
  last_ = std::move(record);
}

CheckHistoryView CheckHistory::view() const {
  MutexLock lock(mu_);
  return CheckHistoryView{last_, lastFailure_};
}

}  // namespace pw
