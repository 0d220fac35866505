#include "server/http_server.h"

#include <algorithm>
#include <tuple>

#include <boost/asio.hpp>

#include "base/format.h"
#include "base/mutex.h"
#include "platform/system.h"
#include "platform/system_error.h"
#include "server/http_session.h"
#include "server/session_host.h"

namespace pw {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Asynchronous steps give their error as a value: no exception is thrown for
// what a network does every day.
constexpr auto kAwaitResult = asio::as_tuple(asio::use_awaitable);

// A system error's reason in the form of the program's other network
// errors: in lower case.
std::string reason(const boost::system::error_code& ec) {
  std::string text = systemErrorText(ec);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string hostPort(const asio::ip::address& address, int port) {
  if (address.is_v6()) return format("[%s]:%d", address.to_string(), port);
  return format("%s:%d", address.to_string(), port);
}

// Failures of accept() that pass: the process or the system is short of
// descriptors or memory for a moment, or a client left before it was taken.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

namespace detail {

struct ListenerState {
  explicit ListenerState(asio::io_context& io) : acceptor(io), backoff(io) {}
  tcp::acceptor acceptor;  // used on its context's thread only
  asio::steady_timer backoff;  // pause after a temporary accept failure
  std::string address;
  int port = 0;
};

// What the listeners and connections of one server share. The sessions'
// list is the host's; the listeners' is kept here under `mu`, a leaf lock
// never held with the host's.
struct ServerState : SessionHost {
  ServerState(IoThreads& threads, Handler h, HttpServerOptions o) : SessionHost(std::move(h), o), io(threads) {}

  IoThreads& io;
  Mutex mu;
  CondVar idle;  // signalled when an accept loop ends
  bool closed GUARDED_BY(mu) = false;
  int acceptLoops GUARDED_BY(mu) = 0;  // running, their `ended` not yet called
  std::vector<std::weak_ptr<ListenerState>> listeners GUARDED_BY(mu);

  void acceptLoopEnded() EXCLUDES(mu) {
    MutexLock lock(mu);
    --acceptLoops;
    idle.notifyAll();
  }
};

using TcpSession = Session<tcp::socket>;

// Accepts connections until accepting fails for good, spreading them over
// the I/O threads; then reports the error.
asio::awaitable<void> acceptLoop(std::shared_ptr<ServerState> server, std::shared_ptr<ListenerState> listener,
                                 std::function<void(Error)> ended) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    asio::io_context& target = server->io.next();
    // Named, not bound at once: the socket must be destroyed with the frame.
    auto accepted = co_await listener->acceptor.async_accept(target, kAwaitResult);
    auto& [ec, socket] = accepted;
    if (ec && temporaryAcceptError(ec)) {
      // A pause before the next try, 5 ms doubling up to 1 s, so that a
      // shortage of descriptors does not keep the thread spinning.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      listener->backoff.expires_after(delay);
      std::ignore = co_await listener->backoff.async_wait(kAwaitResult);
      continue;
    }
    if (ec) {
      std::string why = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                            ? "use of closed network connection"
                            : reason(ec);
      ended(newError(format("accept tcp %s: %s", listener->address, why)));
      server->acceptLoopEnded();
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    auto session = std::make_shared<TcpSession>(server, std::move(socket));
    if (!server->adopt(session)) continue;  // closing: dropped with the socket
    asio::co_spawn(target, session->run(session), asio::detached);
  }
}

void closeListener(const std::shared_ptr<ListenerState>& listener) {
  asio::post(listener->acceptor.get_executor(), [listener] {
    boost::system::error_code ec;
    listener->acceptor.close(ec);
    listener->backoff.cancel();
  });
}

}  // namespace detail

Listener::~Listener() { close(); }

std::string Listener::address() const { return state_->address; }

int Listener::port() const { return state_->port; }

void Listener::close() { detail::closeListener(state_); }

std::pair<std::unique_ptr<Listener>, Error> listenTcp(asio::io_context& io, const std::string& host, int port) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  std::string where = address.is_v6() && !ec ? format("[%s]:%d", host, port) : format("%s:%d", host, port);
  auto fail = [&](std::string_view step) {
    return std::make_pair(std::unique_ptr<Listener>(),
                          newError(format("listen tcp %s: %s: %s", where, step, reason(ec))));
  };
  if (ec) return fail("lookup");
  if (port < 0 || port > 65535) {
    return std::make_pair(std::unique_ptr<Listener>(), newError(format("listen tcp %s: invalid port", where)));
  }

  auto state = std::make_shared<detail::ListenerState>(io);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  state->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  if (address.is_v6()) {
    state->acceptor.set_option(asio::ip::v6_only(true), ec);
    if (ec) return fail("setsockopt");
  }
  if (sys::reuseListenerAddress()) {
    state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return fail("setsockopt");
  }
  state->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  state->port = state->acceptor.local_endpoint(ec).port();
  state->address = hostPort(address, state->port);
  return {std::make_unique<Listener>(std::move(state)), Error()};
}

HttpServer::HttpServer(IoThreads& io, Handler handler, HttpServerOptions options)
    : state_(std::make_shared<detail::ServerState>(io, std::move(handler), options)) {}

HttpServer::~HttpServer() { shutdown(); }

void HttpServer::serve(Listener& listener, std::function<void(Error)> ended) {
  {
    MutexLock lock(state_->mu);
    if (state_->closed) {
      ended(newError("http: Server closed"));
      return;
    }
    state_->listeners.push_back(listener.state());
    ++state_->acceptLoops;
  }
  asio::co_spawn(listener.state()->acceptor.get_executor(),
                 detail::acceptLoop(state_, listener.state(), std::move(ended)), asio::detached);
}

void HttpServer::shutdown() {
  {
    MutexLock lock(state_->mu);
    state_->closed = true;
    for (auto& weak : state_->listeners) {
      if (auto listener = weak.lock()) detail::closeListener(listener);
    }
    state_->listeners.clear();
  }
  state_->closeAll();
  {
    MutexLock lock(state_->mu);
    while (state_->acceptLoops > 0) state_->idle.wait(lock);
  }
  state_->awaitAllEnded();
}

}  // namespace pw
