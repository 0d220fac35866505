#ifndef PW_SERVER_HTTP_SERVER_H_
#define PW_SERVER_HTTP_SERVER_H_

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "server/http_types.h"

namespace pw {

namespace detail {
struct ListenerState;
struct ServerState;
}  // namespace detail

// A TCP socket listening on one address. Safe to close from any thread.
class Listener {
 public:
  explicit Listener(std::shared_ptr<detail::ListenerState> state) : state_(std::move(state)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "127.0.0.1:58770" or "[::1]:58770", with the port actually bound.
  std::string address() const;
  int port() const;
  // Stops listening; a serve() loop on this listener then returns.
  void close();

  const std::shared_ptr<detail::ListenerState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::ListenerState> state_;
};

// Listens on one literal address ("127.0.0.1", "::1"; an IPv6 listener takes
// IPv6 only). Port 0 picks a free port. Errors read like
// "listen tcp 127.0.0.1:58770: bind: address already in use".
std::pair<std::unique_ptr<Listener>, Error> listenTcp(const std::string& host, int port);

struct HttpServerOptions {
  // Time allowed from the start of waiting for a request until its header
  // block is complete; the connection is closed when it passes.
  std::chrono::milliseconds readHeaderTimeout{10000};
};

// An HTTP/1.1 server that answers every request of every listener with one
// handler. Each connection is served on its own; each request's handler runs
// on a thread of its own, so a handler may block for long without holding up
// other connections. Requests of one connection are answered in order.
//
// Request bodies are never handed to the handler: a small one is read and
// dropped, a large one makes the server close the connection after the reply.
class HttpServer {
 public:
  explicit HttpServer(Handler handler, HttpServerOptions options = HttpServerOptions());
  // Runs shutdown().
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves connections on `listener` until accepting fails, and
  // returns that error ("accept tcp 127.0.0.1:58770: ..."). Blocks; may run
  // for several listeners on several threads at once.
  Error serve(Listener& listener);

  // Closes the listeners being served and every connection, and waits until
  // no handler is running any more. Handlers see their request's context end.
  void shutdown();

 private:
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace pw

#endif  // PW_SERVER_HTTP_SERVER_H_
