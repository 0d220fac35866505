#ifndef PW_SERVER_HTTP_SERVER_H_
#define PW_SERVER_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "base/error.h"
#include "server/http_types.h"
#include "server/io_threads.h"

namespace pw {

namespace detail {
struct ListenerState;
struct ServerState;
}  // namespace detail

// A TCP socket listening on one address, on one I/O context. Safe to close
// from any thread.
class Listener {
 public:
  explicit Listener(std::shared_ptr<detail::ListenerState> state) : state_(std::move(state)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "127.0.0.1:58770" or "[::1]:58770", with the port actually bound.
  std::string address() const;
  int port() const;
  // Stops listening; serving this listener then ends with an accept error.
  void close();

  const std::shared_ptr<detail::ListenerState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::ListenerState> state_;
};

// Listens on one literal address ("127.0.0.1", "::1"; an IPv6 listener takes
// IPv6 only), accepting on `io`. Port 0 picks a free port. Errors read like
// "listen tcp 127.0.0.1:58770: bind: address already in use".
std::pair<std::unique_ptr<Listener>, Error> listenTcp(boost::asio::io_context& io, const std::string& host,
                                                      int port);

// The time a client has to send a request's header block: from the
// connection's start for its first request, from its first bytes for each
// later one. A client that takes longer is cut off without a reply.
inline constexpr std::chrono::seconds kReadHeaderTimeout{10};

struct HttpServerOptions {
  std::chrono::milliseconds readHeaderTimeout = kReadHeaderTimeout;
  // The bytes that all connections together may read ahead of the request
  // they answer while its handler's task runs (see ReadAheadBudget).
  size_t readAheadBudget = 16u << 20;
};

// An HTTP/1.1 server that answers every request of every listener with one
// handler. Each connection is one session (server/http_session.h) on one of
// the I/O threads, which reads a request, runs the handler, writes the reply
// and repeats; requests of one connection are answered in order. A handler
// answers on the I/O thread at once or returns a task that waits without
// holding a thread (see Handler), so waiting requests never hold up other
// connections; meanwhile the connection is watched, and the request's
// context ends when the client goes away.
//
// Request bodies are never handed to the handler: a small one is read and
// dropped, a large one makes the server close the connection after the reply.
class HttpServer {
 public:
  // Serves connections on the threads of `io`, which must outlive it.
  HttpServer(IoThreads& io, Handler handler, HttpServerOptions options = HttpServerOptions());
  // Runs shutdown().
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves connections on `listener` until accepting fails, then
  // calls `ended` once, on an I/O thread, with that error ("accept tcp
  // 127.0.0.1:58770: ..."). Returns at once; may serve several listeners.
  void serve(Listener& listener, std::function<void(Error)> ended);

  // Closes the listeners being served and every connection, and waits until
  // no connection is served any more (handlers see their request's context
  // end, and a handler's task runs to its end first) and every `ended` of
  // serve() has been called. Not on an I/O thread.
  void shutdown();

 private:
  std::shared_ptr<detail::ServerState> state_;
};

// The status line and header fields of a response as the server sends them,
// before Date and Connection: header names as set, values on one line, no
// Content-Length, Transfer-Encoding or Connection of the handler's, then
// "Content-Length: " and `contentLength` when the status allows a body. A
// response that repeats may carry this as its readyHead.
std::string responseHead(int status, const Headers& headers, std::string_view contentLength);

// Fills `path`, `rawQuery` and (for an absolute target) `host` from
// `r.target`: an origin-form path with an optional query, or an absolute URL
// whose authority gives the host. False for a target that is neither, or
// that holds a malformed escape.
bool parseTarget(Request& r);

}  // namespace pw

#endif  // PW_SERVER_HTTP_SERVER_H_
