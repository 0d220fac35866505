/*
 * Turns the end of a version check into a record, a log line and a short history. checkRecordOf()
 * builds the CheckRecord, taking the cause of a failure from failureCause(); outcomeLine() words a
 * successful one for the log, and CheckHistory keeps copies for status. Only CheckHistory holds
 * state, under its own mutex.
 */
#include "cache/check_record.h"

#include "base/context.h"
#include "base/format.h"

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
  // The order matters for an error that matches several kinds: the first match names it, so a
  // deadline wins over an upstream failure.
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
  // After a failure the counts stay 0, though both versions are still copied. With 200 files of
  // which 197 were reused, 3 count as downloaded.
  if (!err) {
    r.filesDownloaded = result.files - result.reused;
    r.filesReused = result.reused;
    r.bytesDownloaded = result.bytes;
  }
  return r;
}

namespace {

std::string_view kindInLog(CheckKind kind) {
  switch (kind) {
    case CheckKind::kStartup: return "启动时";
    case CheckKind::kRequested: return "请求的";
    case CheckKind::kForced: return "强制重新下载";
    case CheckKind::kPeriodic: return "定期";
  }
  return "";
}

}  // namespace

std::string outcomeLine(const CheckRecord& r) {
  if (!r.ok) return "";
  // Nanoseconds to whole milliseconds, rounded down: 812900000 gives 812.
  const int64_t ms = r.duration.count() / 1000000;
  if (r.result == "up_to_date") {
    return format("版本校验（%s）：已是最新版本 %s，用时 %d 毫秒", kindInLog(r.kind), r.version, ms);
  }
  return format("版本校验（%s）：%s %s（下载 %d 个文件，沿用 %d 个，收到 %d 字节），用时 %d 毫秒", kindInLog(r.kind),
                r.result == "re_downloaded" ? "已重新下载" : "已更新到", r.version, r.filesDownloaded, r.filesReused,
                r.bytesDownloaded, ms);
}

void CheckHistory::record(CheckRecord record) {
  MutexLock lock(mu_);
  if (record.ok) {
    lastFailure_.reset();  // a success after it settles it
  } else {
    // Copied before the move below, which would leave nothing to keep.
    lastFailure_ = record;
  }
  last_ = std::move(record);
}

CheckHistoryView CheckHistory::view() const {
  MutexLock lock(mu_);
  // Both are copied under one lock, so they belong to the same moment.
  return CheckHistoryView{last_, lastFailure_};
}

}  // namespace pw
