#ifndef PW_SERVER_FILE_HANDLER_H_
#define PW_SERVER_FILE_HANDLER_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cache/shim.h"
#include "server/http_types.h"

namespace pw {

// The longest a request for an uncached file waits for the first version
// check to end.
inline constexpr std::chrono::seconds kReadyWait{2};
// The limit of one on-demand upstream fetch; no client can cut it short.
inline constexpr std::chrono::seconds kFillTimeout{20};

// Serves the add-in's files (GET and HEAD): from the active content
// directory when cached ("hit"), else from the upstream through
// fetchAndStore ("miss", or "upstream" for a relayed non-200 answer).
void handleFile(Shim& shim, const Request& r, Response& w);

// Waits until the ready gate is open or kReadyWait has passed.
void waitReady(Shim& shim);

// True when `p` names a regular file in the active content directory.
bool cacheHas(Shim& shim, const std::string& p);

// Answers `p` from the content directory active at the start of the call,
// or through the upstream.
void servePath(Shim& shim, const Request& r, Response& w, const std::string& p);

// Fetches `p` from the upstream once per (dir, p) however many requests ask
// meanwhile, and stores a 200 answer into `dir` while `dir` is still the
// active directory. The fetch runs on a background context of its own.
FetchedFile fetchAndStore(Shim& shim, const std::string& p, const std::string& dir);

// A file response: status 200, the content type (application/octet-stream
// when blank), Cache-Control no-store, the cache tag and Content-Length. The
// bytes are shared, not copied; a HEAD answer carries no body.
void writeBody(const Request& r, Response& w, std::shared_ptr<const std::string> body, std::string_view ctype,
               std::string_view tag);

}  // namespace pw

#endif  // PW_SERVER_FILE_HANDLER_H_
