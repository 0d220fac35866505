/*
 * Runs a blocking HTTP forwarder on loopback: one thread accepts connections, and each client gets
 * a thread of its own that reads requests in a loop. A request is parsed, checked against the
 * configured refusals, matched to a loopback address and then either relayed as HTTP or turned
 * into a raw tunnel. The I/O context is never run, since every socket call here blocks. One mutex
 * guards the settings, the log and the lists of sockets and threads, so tests can change the rules
 * while clients are being served. Shutdown depends on its order: flag, sockets, accept thread,
 * client threads.
 */
#include "support/test_proxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace pw::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Responses of the upstream are read up to this size.
constexpr uint64_t kBodyLimit = 64u << 20;

std::string base64(const std::string& text) {
  std::string out(beast::detail::base64::encoded_size(text.size()), '\0');
  // The string is allocated at the encoded size first, because encode() writes into memory it is
  // given and returns the length it wrote.
  out.resize(beast::detail::base64::encode(out.data(), text.data(), text.size()));
  return out;
}

// "host:port" (or "[v6]:port") split; the port is `fallback` when absent.
bool splitTarget(const std::string& hostPort, std::string* host, std::string* port, const std::string& fallback) {
  size_t colon = hostPort.rfind(':');
  size_t bracket = hostPort.rfind(']');
  // A last colon inside the brackets belongs to the IPv6 address. "[::1]" has its last colon at 2
  // and the bracket at 4, so the fallback port is used; "[::1]:8080" has the colon at 5, so the
  // port is 8080.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
    *host = hostPort;
    *port = fallback;
  } else {
    *host = hostPort.substr(0, colon);
    *port = hostPort.substr(colon + 1);
  }
  // make_address() in addressOf() takes an IPv6 address without brackets.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  return !host->empty() && !port->empty();
}

// A request target in absolute form, "http://host[:port]/path", split; false
// for another form.
bool splitAbsolute(const std::string& target, std::string* host, std::string* port, std::string* path) {
  if (target.rfind("http://", 0) != 0) return false;
  const size_t slash = target.find('/', 7);
  splitTarget(target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7), host, port, "80");
  *path = slash == std::string::npos ? "/" : target.substr(slash);
  return true;
}

}  // namespace

struct TestProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::endpoint endpoint;
  std::thread acceptThread;

  // Guards the fields below, and also the shutdown and close calls on sockets that two threads may
  // reach.
  mutable std::mutex mu;
  bool stopping = false;
  std::set<std::string> mapped;
  std::string basic;                    // "Basic ..." that lets requests through; "" for none
  std::vector<std::string> challenges;  // always refused with these, when not empty
  std::vector<ProxyRequest> log;
  // Shared ownership keeps each socket object valid for stop(), even after the thread that served
  // it has finished.
  std::list<std::shared_ptr<tcp::socket>> sockets;  // closed on stop
  std::list<std::thread> threads;

  void acceptLoop();
  void serve(std::shared_ptr<tcp::socket> client);
  // Where a request for `host` goes: 127.0.0.1 for a mapped name or a
  // loopback address, else nowhere ("").
  std::string addressOf(const std::string& host) const;
  std::shared_ptr<tcp::socket> dial(const std::string& host, const std::string& port);
  // The status the proxy answers itself (407, 502), or 0 to let it through.
  int gate(const std::string& authorization);
  void record(ProxyRequest r);
  bool refuse(tcp::socket& client, int status, bool keepAlive);
  void tunnel(std::shared_ptr<tcp::socket> client, std::shared_ptr<tcp::socket> upstream, beast::flat_buffer& early);
  // Sends `req` on to the server and its answer back; whether both
  // connections stay usable (`upstream` is dropped when only the client's does).
  bool relay(tcp::socket& client, std::shared_ptr<tcp::socket>& upstream, http::request<http::string_body>& req);
  std::shared_ptr<tcp::socket> track(tcp::socket s);
  void stop();
};

void TestProxy::Impl::acceptLoop() {
  for (;;) {
    tcp::socket s(io);
    boost::system::error_code ec;
    acceptor.accept(s, ec);
    std::lock_guard lock(mu);
    // Tested before the error, so that the connection stop() makes to wake this loop ends it.
    // Because the thread is added under the same lock, none can appear once `stopping` is set.
    if (stopping) return;
    if (ec) continue;
    auto client = std::make_shared<tcp::socket>(std::move(s));
    sockets.push_back(client);
    threads.emplace_back([this, client] { serve(client); });
  }
}

std::shared_ptr<tcp::socket> TestProxy::Impl::track(tcp::socket s) {
  auto shared = std::make_shared<tcp::socket>(std::move(s));
  std::lock_guard lock(mu);
  // A socket added after stop() has gone through the list would miss its shutdown, so it is
  // dropped here and dial() reports failure.
  if (stopping) return nullptr;
  sockets.push_back(shared);
  return shared;
}

std::string TestProxy::Impl::addressOf(const std::string& host) const {
  {
    std::lock_guard lock(mu);
    // Mapped names are compared exactly, and no name is ever looked up in DNS: an unmapped one
    // other than "localhost" yields "".
    if (mapped.count(host)) return "127.0.0.1";
  }
  boost::system::error_code ec;
  asio::ip::address a = asio::ip::make_address(host, ec);
  if (!ec && a.is_loopback()) return host;
  if (!ec && a.is_v4() && (a.to_v4().to_uint() >> 24) == 127) return host;
  return host == "localhost" ? "127.0.0.1" : "";
}

std::shared_ptr<tcp::socket> TestProxy::Impl::dial(const std::string& host, const std::string& port) {
  const std::string address = addressOf(host);
  if (address.empty()) return nullptr;
  boost::system::error_code ec;
  tcp::socket s(io);
  unsigned long number = std::strtoul(port.c_str(), nullptr, 10);
  // Text that is not a number parses as 0 and is refused here; the upper bound keeps the cast to
  // 16 bits exact.
  if (number == 0 || number > 65535) return nullptr;
  s.connect(tcp::endpoint(asio::ip::make_address(address, ec), static_cast<uint16_t>(number)), ec);
  if (ec) return nullptr;
  return track(std::move(s));
}

int TestProxy::Impl::gate(const std::string& authorization) {
  std::lock_guard lock(mu);
  // Challenges take precedence over `basic`, so even the right credentials get 407 while any are
  // set.
  if (!challenges.empty()) return 407;
  if (!basic.empty() && authorization != basic) return 407;
  return 0;
}

void TestProxy::Impl::record(ProxyRequest r) {
  std::lock_guard lock(mu);
  log.push_back(std::move(r));
}

// Returns whether the client's connection can carry another request: the write succeeded and the
// client asked to keep it open.
bool TestProxy::Impl::refuse(tcp::socket& client, int status, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  if (status == 407) {
    std::lock_guard lock(mu);
    if (challenges.empty()) {
      res.set(http::field::proxy_authenticate, "Basic realm=\"test proxy\"");
    } else {
      // insert() adds one header field per challenge, where set() would leave only the last.
      for (const auto& c : challenges) res.insert(http::field::proxy_authenticate, c);
    }
  }
  res.set(http::field::content_type, "text/plain");
  res.body() = status == 407 ? "sign in first\n" : "no such host here\n";
  res.keep_alive(keepAlive);
  // Sets the content length, by which a client on a kept connection finds the end of the body.
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(client, res, ec);
  return !ec && keepAlive;
}

void TestProxy::Impl::serve(std::shared_ptr<tcp::socket> client) {
  // Lives as long as the connection, because one read may take in bytes past the current request:
  // the next request, or the first tunnel bytes after a CONNECT.
  beast::flat_buffer buffer;
  std::shared_ptr<tcp::socket> upstream;
  std::string upstreamKey;
  for (;;) {
    // A parser handles a single message, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    boost::system::error_code ec;
    http::read(*client, buffer, parser, ec);
    if (ec) break;
    http::request<http::string_body> req = parser.release();
    ProxyRequest entry{std::string(req.method_string()), std::string(req.target()),
                       std::string(req[http::field::proxy_authorization]), 0};

    std::string host, port;
    const bool connect = req.method() == http::verb::connect;
    std::string path = "/";
    if (connect) {
      splitTarget(entry.target, &host, &port, "443");
    } else if (!splitAbsolute(entry.target, &host, &port, &path)) {
      entry.status = 400;
    }
    if (entry.status == 0) entry.status = gate(entry.proxyAuthorization);
    if (entry.status != 0) {
      record(entry);
      if (!refuse(*client, entry.status, req.keep_alive())) break;
      continue;
    }
    const std::string key = host + ":" + port;
    // The upstream connection is reused while host and port stay the same. After a failed dial, or
    // a relay that dropped it, the pointer is null and the next request dials again.
    if (!upstream || upstreamKey != key) {
      upstream = dial(host, port);
      upstreamKey = key;
    }
    if (!upstream) {
      entry.status = 502;
      record(entry);
      if (!refuse(*client, 502, req.keep_alive())) break;
      continue;
    }
    entry.status = 200;
    // Recorded before forwarding, so a test that already has its answer finds the request in the
    // log. The 200 stands for "forwarded", whatever status the server then returns.
    record(entry);
    if (connect) {
      const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
      asio::write(*client, asio::buffer(established), ec);
      if (!ec) tunnel(client, upstream, buffer);
      // After a tunnel the stream no longer holds HTTP requests, so the loop cannot go on.
      break;
    }
    // The server receives only the path, as in a direct request, instead of the absolute form sent
    // to a proxy.
    req.target(path);
    if (!relay(*client, upstream, req)) break;
  }
  // stop() may be shutting down the same socket objects from another thread, so the closing is
  // done under the lock.
  std::lock_guard lock(mu);
  boost::system::error_code ec;
  for (auto* s : {client.get(), upstream.get()}) {
    if (!s) continue;
    s->shutdown(tcp::socket::shutdown_both, ec);
    s->close(ec);
  }
}

bool TestProxy::Impl::relay(tcp::socket& client, std::shared_ptr<tcp::socket>& upstream,
                            http::request<http::string_body>& req) {
  // These headers are meant for the proxy and are not passed on; `serve` has already copied the
  // credentials into the log.
  req.erase(http::field::proxy_authorization);
  req.erase("Proxy-Connection");
  boost::system::error_code ec;
  http::write(*upstream, req, ec);
  if (ec) return false;
  beast::flat_buffer upstreamBuffer;
  http::response_parser<http::string_body> answer;
  answer.body_limit(kBodyLimit);
  http::read(*upstream, upstreamBuffer, answer, ec);
  if (ec) return false;
  http::response<http::string_body> res = answer.release();
  const bool upstreamKeeps = res.keep_alive();
  // The client's connection follows the client's own wish, not the server's. If the server closes
  // after its answer while the client stays, only `upstream` is reset and the function still
  // returns true.
  res.keep_alive(req.keep_alive());
  http::write(client, res, ec);
  if (ec || !req.keep_alive()) return false;
  if (!upstreamKeeps) upstream.reset();
  return true;
}

// Copies bytes both ways until either side ends; what the client sent
// beyond the CONNECT request goes first.
void TestProxy::Impl::tunnel(std::shared_ptr<tcp::socket> client, std::shared_ptr<tcp::socket> upstream,
                             beast::flat_buffer& early) {
  boost::system::error_code ec;
  if (early.size() > 0) asio::write(*upstream, early.data(), ec);
  auto pump = [this](tcp::socket& from, tcp::socket& to) {
    char chunk[16 << 10];
    boost::system::error_code e;
    for (;;) {
      size_t n = from.read_some(asio::buffer(chunk), e);
      if (e) break;
      asio::write(to, asio::buffer(chunk, n), e);
      if (e) break;
    }
    std::lock_guard lock(mu);
    // Passes the end of one direction on to the receiver, which can still send its own data.
    to.shutdown(tcp::socket::shutdown_send, e);
  };
  std::thread back([&] { pump(*upstream, *client); });
  pump(*client, *upstream);
  {
    std::lock_guard lock(mu);
    // The end of the client's direction ends the whole tunnel, even if the server has more to
    // send.
    upstream->shutdown(tcp::socket::shutdown_both, ec);
    client->shutdown(tcp::socket::shutdown_both, ec);
  }
  // The thread uses this function's locals by reference, so it must finish before they go.
  back.join();
}

void TestProxy::Impl::stop() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    for (auto& s : sockets) {
      boost::system::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
#ifdef _WIN32
      // On Windows neither a shutdown nor a cancel ends a blocking read;
      // closing the socket does.
      s->close(ec);
#endif
    }
  }
  {
    tcp::socket waker(io);
    boost::system::error_code ec;
    // A blocking accept() does not notice the flag; a connection to the proxy's own endpoint makes
    // it return.
    waker.connect(endpoint, ec);
  }
  acceptThread.join();
  std::list<std::thread> all;
  {
    std::lock_guard lock(mu);
    // The accept thread has ended, so the list is final. The joins happen outside the lock, which
    // each `serve` needs in order to finish.
    all.swap(threads);
  }
  for (auto& t : all) t.join();
  boost::system::error_code ec;
  acceptor.close(ec);
}

TestProxy::TestProxy() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port, read back below. The acceptor already listens here,
  // so clients may connect before the thread runs.
  impl_->acceptor = tcp::acceptor(impl_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->endpoint = impl_->acceptor.local_endpoint();
  port_ = impl_->endpoint.port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

TestProxy::~TestProxy() { impl_->stop(); }

std::string TestProxy::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

void TestProxy::mapHost(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  impl_->mapped.insert(name);
}

void TestProxy::requireBasic(const std::string& user, const std::string& password) {
  std::lock_guard lock(impl_->mu);
  // Stored as the complete header value, since gate() compares whole strings.
  impl_->basic = "Basic " + base64(user + ":" + password);
}

void TestProxy::refuseWith(const std::vector<std::string>& challenges) {
  std::lock_guard lock(impl_->mu);
  impl_->challenges = challenges;
}

std::vector<ProxyRequest> TestProxy::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

}  // namespace pw::test
