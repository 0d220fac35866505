#ifndef PW_SERVER_SYNC_HANDLER_H_
#define PW_SERVER_SYNC_HANDLER_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cache/shim.h"
#include "server/http_types.h"
#include "server/loopback_host.h"

namespace pw {

// POST /__sync: runs a version check now (a forced re-download with
// force=1) and answers with a syncResponse document. Only loopback clients
// that send "X-QuillFen-Shim: 1" from no web origin or a loopback one.
// Refusals before the check are answered at once; the check is the
// service's (Shim::syncNow), awaited by the returned task without a thread.
Handler::Later handleSync(Shim& shim, const Request& r, Response& w);

// The body of every /__sync answer; members are written in this order and
// the optional ones are left out when empty or 0.
struct SyncResponse {
  bool ok = false;
  std::string status;
  std::string fromVersion;  // omitted when ""
  std::string version;      // omitted when ""
  bool force = false;
  int64_t files = 0;         // omitted when 0
  int64_t durationMs = 0;
  int64_t retryAfterMs = 0;  // omitted when 0
  std::string message;       // omitted when ""
};

// The compact JSON document of a SyncResponse, without the final line feed.
std::string syncResponseJson(const SyncResponse& s);

// A refusal before any check ran: Cache-Control no-store and a document in
// which only the status word and the message are set.
void writeSyncError(Response& w, int code, std::string_view status, std::string_view message);

// Whether the request may trigger a sync; otherwise an error whose text is
// the reason shown to the client.
Error checkSyncRequest(const Request& r);

// An Origin header value from no page or a loopback page over http(s).
bool isAllowedOrigin(std::string_view origin);

// The first "force" query value, trimmed and lower-cased, is "1" or "true".
bool forceRequested(const Request& r);

// How a failed check is reported: status word, HTTP status and the delay
// after which a retry may succeed (0 for none).
struct SyncErrorMapping {
  std::string status;
  int code = 500;
  std::chrono::nanoseconds retry{0};
};
// `ctx` is the sync's own context: once it has ended the answer is a
// timeout, whatever the error says.
SyncErrorMapping syncErrorResponse(const Error& err, const Context& ctx);

// One /__sync answer: HTTP status, the Retry-After value ("" for none) and
// the document.
struct SyncAnswer {
  int code = 200;
  std::string retryAfter;
  SyncResponse body;
};
// The answer to a check that failed with `err`; `force` is the flag the
// request asked for.
SyncAnswer syncFailureAnswer(const Error& err, const Context& ctx, bool force);
// The answer to a check that succeeded.
SyncAnswer syncSuccessAnswer(const SyncResult& result);

}  // namespace pw

#endif  // PW_SERVER_SYNC_HANDLER_H_
