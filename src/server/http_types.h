#ifndef PW_SERVER_HTTP_TYPES_H_
#define PW_SERVER_HTTP_TYPES_H_

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "platform/sendable_file.h"

namespace pw {

// Header fields in order of arrival or of setting. Names are compared without
// regard to letter case; set() stores names in canonical form ("X-Quillfen-Cache").
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name` by one value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// "x-quillfen-cache" -> "X-Quillfen-Cache": the first letter and every letter
// after a hyphen in upper case, the rest in lower case.
std::string canonicalHeaderName(std::string_view name);

// A request as the handlers see it.
struct Request {
  std::string method;    // exactly as sent ("GET", "get", ...)
  std::string target;    // the request target as sent
  std::string path;      // the URL path, percent-escapes decoded
  std::string rawQuery;  // the query string without "?", as sent
  std::string host;      // the Host the client addressed (host and optional port)
  Headers headers;
  // Ends when the client goes away or the server is done with the request.
  Context ctx;

  // The first value of query parameter `name`, decoded; "" when absent.
  std::string queryValue(std::string_view name) const;
};

// A response, built in memory by a handler and sent by the server. The server
// adds Content-Length and never sends a body for HEAD.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, sent in place of `body`: bytes shared with other responses.
  std::shared_ptr<const std::string> sharedBody;
  // When set, the body is this whole file in place of the bytes above, and
  // Content-Length its size: a file too large to hold in memory, sent from
  // the file itself (a HEAD answer announces its size and sends nothing).
  std::shared_ptr<const SendableFile> fileBody;
  // When set: the status line and header fields exactly as the server's
  // responseHead() (server/http_server.h) makes them of `status`, `headers`
  // and the body's length, made once for a response that repeats (a cache
  // hit) and sent in place of formatting them again.
  std::shared_ptr<const std::string> readyHead;
};

// What a handler hands back when it cannot answer at once: a coroutine that
// completes the response. The server awaits it on the connection's I/O thread
// while it watches the connection; it may wait (for the upstream, a timer, a
// pool) without holding a thread, and must not block.
using ResponseTask = boost::asio::awaitable<void>;

// A request handler: fills the response at once (a cache hit, /__health, a
// refusal) or returns the task that fills it. The request and the response
// live until that task has ended.
class Handler {
 public:
  using Later = std::optional<ResponseTask>;

  Handler() = default;
  template <class Fn>
    requires std::convertible_to<std::invoke_result_t<Fn&, const Request&, Response&>, Later>
  Handler(Fn fn) : fn_(std::move(fn)) {}
  // A handler that always answers at once.
  template <class Fn>
    requires std::is_void_v<std::invoke_result_t<Fn&, const Request&, Response&>>
  Handler(Fn fn)
      : fn_([fn = std::move(fn)](const Request& r, Response& w) mutable -> Later {
          fn(r, w);
          return std::nullopt;
        }) {}

  Later operator()(const Request& r, Response& w) const { return fn_(r, w); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<Later(const Request&, Response&)> fn_;
};

// The platform's plain-text error reply: removes Content-Length, sets
// Content-Type "text/plain; charset=utf-8" and X-Content-Type-Options
// "nosniff", the status, and the body `message` + "\n". Other headers stay.
void httpError(Response& w, std::string_view message, int status);

// The one way the service answers with JSON: Content-Type
// "application/json; charset=utf-8", status `code`, and the compact document
// `json` followed by one line feed.
void writeJSON(Response& w, int code, std::string_view json);

}  // namespace pw

#endif  // PW_SERVER_HTTP_TYPES_H_
