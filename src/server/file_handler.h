#ifndef PW_SERVER_FILE_HANDLER_H_
#define PW_SERVER_FILE_HANDLER_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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
//
// A hit is answered at once, on the calling (I/O) thread: from the content's
// hit index without any file-system call, or, on a file's first read, from
// the disk, which fills the index. Everything else that waits (the ready
// gate, the upstream, another request's fetch of the same file) is the
// returned task's and holds no thread; the store of a fetched file runs on
// `blocking`.
Handler::Later handleFile(Shim& shim, const boost::asio::any_io_executor& blocking, const Request& r, Response& w);

// Fetches `p` from the upstream once per (content directory, p) however many
// requests ask meanwhile, and stores a 200 answer into the directory while it
// is still the active one (on `blocking`), then holds it in the content's
// hit index. The fetch runs on a context of the service's, not the request's.
boost::asio::awaitable<FetchedFile> fetchAndStore(Shim& shim, boost::asio::any_io_executor blocking,
                                                  std::shared_ptr<ServedContent> content, std::string p);

// A file response: status 200, the content type (application/octet-stream
// when blank), Cache-Control no-store, the cache tag and Content-Length. The
// bytes are shared, not copied; a HEAD answer carries no body.
void writeBody(const Request& r, Response& w, std::shared_ptr<const std::string> body, std::string_view ctype,
               std::string_view tag);

}  // namespace pw

#endif  // PW_SERVER_FILE_HANDLER_H_
