/*
 * Serves sync requests: it refuses those that may not trigger a check, runs the check for the
 * others and reports the outcome as JSON. handleSync settles refusals at once by filling the
 * response and returning no task; otherwise it returns the runCheck coroutine. That one awaits the
 * shim and turns the result or the error into a SyncAnswer, which it copies to the response.
 * Refusals and outcomes both leave through writeSyncResponse, so they share one document format
 * and the no-store header.
 */
#include "server/sync_handler.h"

#include <utility>

#include "base/format.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "cache/sync_outcome.h"
#include "platform/http_url.h"

namespace pw {
namespace {

const Error errNoShimHeader = newError("缺少本地更新校验头");
const Error errNotLocal = newError(std::string(kNotLocalText));
const Error errBadOrigin = newError("请求来源不合法");

// The delay suggested when another sync is running: it becomes Retry-After 2 and retry_after_ms
// 2000.
constexpr auto kBusyRetry = std::chrono::seconds(2);

// Rounds up, so that a client obeying the header does not return too early: 1.5 s gives 2, exactly
// 2 s stays 2, and 1 ns gives 1.
std::string retryAfterSeconds(std::chrono::nanoseconds retry) {
  return format("%d", (retry.count() + 999999999) / 1000000000);
}

int64_t wholeMilliseconds(std::chrono::nanoseconds d) { return d.count() / 1000000; }

// The answer to a sync request, always uncacheable.
void writeSyncResponse(Response& w, int code, const SyncResponse& s) {
  w.headers.set("Cache-Control", "no-store");
  writeJSON(w, code, syncResponseJson(s));
}

// Runs the check and answers with its outcome. The request's context is the
// parent: a client that goes away cancels its check. The deadline is
// released when the answer is made.
boost::asio::awaitable<void> runCheck(Shim& shim, const Request& r, Response& w, bool force) {
  // The coroutine holds `shim`, `r` and `w` by reference across the wait below, so all three must
  // live until the task ends.
  ScopedContext ctx = withTimeout(r.ctx, shim.timings().manualTimeout);
  std::pair<SyncResult, Error> outcome = co_await shim.syncNow(force, ctx);
  const auto& [result, err] = outcome;
  // The context goes along with the error because its state, not the error, tells whether time ran
  // out.
  SyncAnswer answer = err ? syncFailureAnswer(err, ctx, force) : syncSuccessAnswer(result);
  if (!answer.retryAfter.empty()) w.headers.set("Retry-After", answer.retryAfter);
  writeSyncResponse(w, answer.code, answer.body);
}

// A message that came with the result wins; the texts here are the fallback. The switch has no
// default, so a compiler that checks switches over enums can point out a status added later.
std::string successMessage(const SyncResult& result) {
  if (!result.message.empty()) return result.message;
  switch (result.status) {
    case SyncStatus::updated:
      return format("已更新到 %s", result.version);
    case SyncStatus::reDownloaded:
      return format("已重新下载 %s", result.version);
    case SyncStatus::upToDate:
      break;
  }
  return "已是最新版本";
}

}  // namespace

// ok, status, force and duration_ms are written even when false, empty or 0, so a client can rely
// on them. A refusal therefore still holds "force":false and "duration_ms":0.
std::string syncResponseJson(const SyncResponse& s) {
  JsonWriter json;
  json.beginObject();
  json.member("ok").boolean(s.ok);
  json.member("status").string(s.status);
  if (!s.fromVersion.empty()) json.member("from_version").string(s.fromVersion);
  if (!s.version.empty()) json.member("version").string(s.version);
  json.member("force").boolean(s.force);
  if (s.files != 0) json.member("files").integer(s.files);
  json.member("duration_ms").integer(s.durationMs);
  if (s.retryAfterMs != 0) json.member("retry_after_ms").integer(s.retryAfterMs);
  if (!s.message.empty()) json.member("message").string(s.message);
  json.endObject();
  return json.str();
}

void writeSyncError(Response& w, int code, std::string_view status, std::string_view message) {
  SyncResponse s;
  s.status = std::string(status);
  s.message = std::string(message);
  writeSyncResponse(w, code, s);
}

bool isAllowedOrigin(std::string_view origin) {
  if (origin.empty()) return true;
  // Browsers send "null" for an opaque origin, such as a sandboxed frame or a local file, which
  // says nothing about where the page came from.
  if (asciiLower(origin) == "null") return false;
  // The URL parser gives the scheme in lower case and the host name without
  // port and brackets.
  HttpUrl url;
  if (parseHttpUrl(origin, &url)) return false;
  return (url.scheme == "http" || url.scheme == "https") && isLoopbackHost(url.host);
}

// The first failed test supplies the reason, in the order header, host, origin. The custom header
// matters for browsers: a page of another origin can't send it without a preflight OPTIONS
// request, and handleSync answers that with 405.
Error checkSyncRequest(const Request& r) {
  if (r.headers.get("X-QuillFen-Shim") != "1") return errNoShimHeader;
  if (!isLoopbackHostport(r.host)) return errNotLocal;
  if (!isAllowedOrigin(r.headers.get("Origin"))) return errBadOrigin;
  return Error();
}

bool forceRequested(const Request& r) {
  std::string value = asciiLower(trimSpace(r.queryValue("force")));
  return value == "1" || value == "true";
}

// The order of the tests decides: an ended context comes first because a cancelled check can
// surface as nearly any error. The context also ends when the request's own context does, so a
// departed client is reported as a timeout too. An error that matches none of the tests becomes a
// 500.
SyncErrorMapping syncErrorResponse(const Error& err, const Context& ctx) {
  if (ctx.err()) return {"timeout", 504, std::chrono::nanoseconds(0)};
  if (err.is(errSyncBusy)) return {"busy", 409, kBusyRetry};
  if (const auto* cooldown = err.as<CooldownError>()) return {"cooldown", 429, cooldown->wait()};
  if (err.is(errUpstream)) return {"upstream_failed", 502, std::chrono::nanoseconds(0)};
  return {"internal_error", 500, std::chrono::nanoseconds(0)};
}

SyncAnswer syncFailureAnswer(const Error& err, const Context& ctx, bool force) {
  SyncErrorMapping mapping = syncErrorResponse(err, ctx);
  SyncAnswer answer;
  answer.code = mapping.code;
  answer.body.status = mapping.status;
  answer.body.force = force;
  answer.body.message = err.text();
  // Without a delay neither the header nor the member appears. A cooldown of 1.5 s gives
  // Retry-After 2 but retry_after_ms 1500, as the header rounds up to seconds and the member down
  // to milliseconds.
  if (mapping.retry > std::chrono::nanoseconds(0)) {
    answer.retryAfter = retryAfterSeconds(mapping.retry);
    answer.body.retryAfterMs = wholeMilliseconds(mapping.retry);
  }
  return answer;
}

// The code stays at its default of 200 and retryAfter stays empty, so runCheck adds no Retry-After
// header. `force` is taken from the result here, while a failure repeats what the request asked
// for.
SyncAnswer syncSuccessAnswer(const SyncResult& result) {
  SyncAnswer answer;
  answer.body.ok = true;
  answer.body.status = std::string(syncStatusWord(result.status));
  answer.body.fromVersion = result.fromVersion;
  answer.body.version = result.version;
  answer.body.force = result.force;
  answer.body.files = result.files;
  answer.body.durationMs = wholeMilliseconds(result.duration);
  answer.body.message = successMessage(result);
  return answer;
}

Handler::Later handleSync(Shim& shim, const Request& r, Response& w) {
  if (r.method != "POST") {
    w.headers.set("Allow", "POST");
    writeSyncError(w, 405, "method_not_allowed", "只支持 POST");
    return std::nullopt;
  }
  if (Error err = checkSyncRequest(r)) {
    writeSyncError(w, 403, "forbidden", err.text());
    return std::nullopt;
  }
  // An asio awaitable starts when it is awaited, so the check has not begun when this returns.
  return runCheck(shim, r, w, forceRequested(r));
}

}  // namespace pw
