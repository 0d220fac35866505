#ifndef PW_SERVER_FILE_HANDLER_H_
#define PW_SERVER_FILE_HANDLER_H_

#include <string_view>

#include "cache/file_answer.h"
#include "cache/shim.h"
#include "server/http_types.h"

namespace pw {

// Serves the add-in's files (GET and HEAD): the method and the path are
// checked here, the answer is the service's (Shim::serve) and is written as
// a file response ("hit", "miss" or "upstream") or an error reply. An answer
// the service has at once is written at once, on the calling (I/O) thread;
// otherwise the returned task awaits it without holding a thread.
Handler::Later handleFile(Shim& shim, const Request& r, Response& w);

// Writes the service's answer to `r`.
void writeFileAnswer(const Request& r, Response& w, const FileAnswer& answer);

// A file response: status 200, the content type (application/octet-stream
// when blank), Cache-Control no-store, the cache tag and Content-Length. The
// bytes are shared, not copied; a HEAD answer carries no body.
void writeBody(const Request& r, Response& w, std::shared_ptr<const std::string> body, std::string_view ctype,
               std::string_view tag);

}  // namespace pw

#endif  // PW_SERVER_FILE_HANDLER_H_
