#include "support/fake_upstream.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace pw::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The path of a request target: origin form "/p?q", or absolute form
// "http://host/p?q" as a proxy receives it.
std::string pathOf(std::string_view target) {
  if (!target.starts_with("/")) {
    size_t scheme = target.find("://");
    size_t slash = scheme == std::string_view::npos ? std::string_view::npos : target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find('?')));
}

std::string hex(size_t n) {
  char buf[2 * sizeof(size_t) + 1];
  int len = std::snprintf(buf, sizeof buf, "%zx", n);
  return std::string(buf, static_cast<size_t>(len));
}

FakeResponse notFound() {
  return FakeResponse{.status = 404, .body = "404 page not found\n"};
}

}  // namespace

std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return "";
}

bool FakeRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

FakeResponse FakeResponse::redirectTo(std::string location, int status) {
  return FakeResponse{.status = status, .contentType = std::nullopt, .headers = {{"Location", std::move(location)}}};
}

struct FakeUpstream::Impl {
  struct Conn {
    explicit Conn(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    std::thread thread;
    bool closed = false;  // guarded by Impl::mu; the socket is closed only under it
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::endpoint endpoint;
  std::thread acceptThread;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;  // a request was recorded
  bool stopping = false;
  std::map<std::string, FakeHandler, std::less<>> routes;
  std::vector<FakeRequest> log;
  size_t accepted = 0;
  std::vector<std::shared_ptr<Gate>> gates;  // opened on stop
  std::list<std::shared_ptr<Conn>> conns;

  void acceptLoop();
  void serve(Conn& c);
  // Sends one response; false when the connection must end.
  bool answer(Conn& c, const FakeResponse& r, bool head);
  bool send(Conn& c, std::string_view data);
  // Remembers the response's gates so that stop() can open them; true while
  // the server runs.
  bool track(const FakeResponse& r);
  void stop();
};

void FakeUpstream::Impl::acceptLoop() {
  for (;;) {
    tcp::socket s(io);
    boost::system::error_code ec;
    acceptor.accept(s, ec);
    std::lock_guard lock(mu);
    if (stopping) return;
    if (ec) continue;
    s.set_option(tcp::no_delay(true), ec);
    ++accepted;
    auto c = std::make_shared<Conn>(std::move(s));
    conns.push_back(c);
    c->thread = std::thread([this, c] { serve(*c); });
  }
}

void FakeUpstream::Impl::serve(Conn& c) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(c.sock, buffer, req, ec);
    if (ec) break;

    FakeRequest fr;
    fr.method = std::string(req.method_string());
    fr.target = std::string(req.target());
    fr.path = pathOf(fr.target);
    for (const auto& field : req) fr.headers.emplace_back(field.name_string(), field.value());

    FakeHandler handler;
    {
      std::lock_guard lock(mu);
      log.push_back(fr);
      if (auto it = routes.find(fr.path); it != routes.end()) handler = it->second;
    }
    arrived.notify_all();

    FakeResponse resp = handler ? handler(fr) : notFound();
    if (!track(resp)) break;
    if (!answer(c, resp, req.method() == http::verb::head)) break;
    if (!req.keep_alive()) break;
  }
  std::lock_guard lock(mu);
  boost::system::error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_both, ec);
  c.sock.close(ec);
  c.closed = true;
}

bool FakeUpstream::Impl::track(const FakeResponse& r) {
  std::lock_guard lock(mu);
  for (const auto& g : {r.hold, r.paused, r.resume}) {
    if (!g) continue;
    if (stopping) g->open();
    gates.push_back(g);
  }
  return !stopping;
}

bool FakeUpstream::Impl::send(Conn& c, std::string_view data) {
  boost::system::error_code ec;
  asio::write(c.sock, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

bool FakeUpstream::Impl::answer(Conn& c, const FakeResponse& r, bool head) {
  auto isStopping = [&] {
    std::lock_guard lock(mu);
    return stopping;
  };
  if (r.hold) {
    r.hold->wait();
    if (isStopping()) return false;
  }

  if (r.sendBuffer > 0) {
    boost::system::error_code ec;
    c.sock.set_option(asio::socket_base::send_buffer_size(r.sendBuffer), ec);
  }
  const bool bodyless = r.status < 200 || r.status == 204 || r.status == 304;
  std::string reason(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.status))));
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
  if (r.contentType) out += "Content-Type: " + *r.contentType + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  if (!bodyless) {
    out += r.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                     : "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  out += "\r\n";
  if (!send(c, out)) return false;
  if (head || bodyless) return true;

  const size_t end = std::min(r.body.size(), r.dropAt);
  size_t sent = 0;
  bool pausedOnce = false;
  auto pauseHere = [&] {
    if (pausedOnce || sent != r.pauseAt) return true;
    pausedOnce = true;
    if (r.paused) r.paused->open();
    if (r.resume) r.resume->wait();
    return !isStopping();
  };
  while (sent < end) {
    if (!pauseHere()) return false;
    size_t next = end;
    if (r.pauseAt > sent && r.pauseAt < next) next = r.pauseAt;
    if (r.pieceSize > 0) next = std::min(next, sent + r.pieceSize);
    std::string_view piece(r.body.data() + sent, next - sent);
    bool ok = r.chunked ? send(c, hex(piece.size()) + "\r\n") && send(c, piece) && send(c, "\r\n")
                        : send(c, piece);
    if (!ok) return false;
    sent = next;
  }
  if (!pauseHere()) return false;
  if (end < r.body.size()) return false;  // dropped: the caller closes the connection
  return !r.chunked || send(c, "0\r\n\r\n");
}

void FakeUpstream::Impl::stop() {
  std::vector<std::shared_ptr<Gate>> toOpen;
  {
    std::lock_guard lock(mu);
    stopping = true;
    toOpen = gates;
    for (auto& c : conns) {
      boost::system::error_code ec;
      if (c->closed) continue;
      c->sock.shutdown(tcp::socket::shutdown_both, ec);
#ifdef _WIN32
      // On Windows neither a shutdown nor a cancel ends a blocking read (the
      // client may keep the connection idle for long); closing the socket does.
      c->sock.close(ec);
      c->closed = true;
#endif
    }
  }
  for (auto& g : toOpen) g->open();
  // Wake the blocking accept with one last connection of our own.
  {
    tcp::socket waker(io);
    boost::system::error_code ec;
    waker.connect(endpoint, ec);
  }
  acceptThread.join();
  std::list<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(mu);
    all = conns;
  }
  for (auto& c : all) c->thread.join();
  boost::system::error_code ec;
  acceptor.close(ec);
}

FakeUpstream::FakeUpstream() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(where.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(where);
  impl_->acceptor.listen();
  impl_->endpoint = impl_->acceptor.local_endpoint();
  port_ = impl_->endpoint.port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

FakeUpstream::~FakeUpstream() { impl_->stop(); }

std::string FakeUpstream::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeUpstream::route(const std::string& path, FakeResponse response) {
  auto shared = std::make_shared<const FakeResponse>(std::move(response));
  impl_->track(*shared);
  route(path, FakeHandler([shared](const FakeRequest&) { return *shared; }));
}

void FakeUpstream::route(const std::string& path, FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(handler);
}

void FakeUpstream::redirect(const std::string& path, std::string location, int status) {
  route(path, FakeResponse::redirectTo(std::move(location), status));
}

void FakeUpstream::removeRoute(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.erase(path);
}

std::vector<FakeRequest> FakeUpstream::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<FakeRequest> FakeUpstream::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeUpstream::count(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(), [&](const FakeRequest& r) { return r.path == path; }));
}

size_t FakeUpstream::totalRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

size_t FakeUpstream::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

bool FakeUpstream::waitForRequests(std::string_view path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                             [&](const FakeRequest& r) { return r.path == path; })) >= n;
  });
}

}  // namespace pw::test
