// The parts of the process helper that are the same on every system.
#include "support/process.h"

#include "support/loopback_http.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <random>

namespace pw::test {

std::string BackgroundProcess::stderrText() {
  std::lock_guard lock(mu_);
  return result_.err;
}

bool BackgroundProcess::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The end of the process also ends the wait, so a text that never comes need not cost the whole
  // timeout. The search is repeated afterwards because waking up alone doesn't tell which of the
  // two happened.
  changed_.wait_for(lock, timeout, [&] { return result_.err.find(needle) != std::string::npos || exited_; });
  return result_.err.find(needle) != std::string::npos;
}

std::optional<ProcessResult> BackgroundProcess::waitExit(std::chrono::milliseconds timeout) {
  // Without a started process there is no exit to wait for, so the result is returned at once.
  if (pid_ <= 0) return result_;
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, timeout, [&] { return exited_; })) return std::nullopt;
  return result_;
}

ProcessResult runProgram(const std::vector<std::string>& args, const ProcessOptions& options,
                         std::chrono::milliseconds timeout) {
  BackgroundProcess process(args, options);
  if (!process.started()) return process.stop();
  if (auto result = process.waitExit(timeout)) {
    process.stop();  // joins the reader
    return *result;
  }
  ProcessResult result = process.stop();
  result.timedOut = true;
  return result;
}

namespace {

// Whether `port` can be bound on both loopback addresses right now.
bool bindsOnBothLoopbacks(boost::asio::io_context& io, unsigned short port) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  asio::ip::tcp::acceptor v4(io);
  v4.open(asio::ip::tcp::v4(), ec);
  if (!ec) v4.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  asio::ip::tcp::acceptor v6(io);
  v6.open(asio::ip::tcp::v6(), ec);
  if (!ec) v6.set_option(asio::ip::v6_only(true), ec);
  if (!ec) v6.bind({asio::ip::make_address("::1"), port}, ec);
  return !ec;
}

}  // namespace

// The port is taken below the systems' ephemeral ranges (Linux from 32768, Windows from 49152): a port
// from the ephemeral range can become the local end of some other test's outgoing connection in the
// moment between this check and the service's bind, or while a test restarts a service on it. The
// start is random so that tests running at once rarely try the same ports.
int freePort() {
  constexpr unsigned kFirst = 20000, kCount = 12000;
  boost::asio::io_context io;
  const unsigned start = std::random_device{}() % kCount;
  for (unsigned i = 0; i < kCount; ++i) {
    const auto port = static_cast<unsigned short>(kFirst + (start + i) % kCount);
    if (bindsOnBothLoopbacks(io, port)) return port;
  }
  return 0;
}

struct RefusingPort::Socket {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
};

RefusingPort::RefusingPort() : socket_(std::make_unique<Socket>()) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  socket_->socket.open(asio::ip::tcp::v4(), ec);
  socket_->socket.bind({asio::ip::make_address("127.0.0.1"), 0}, ec);
  if (!ec) port_ = socket_->socket.local_endpoint(ec).port();
}

RefusingPort::~RefusingPort() = default;

std::pair<int, std::string> getHealth(int port, const std::string& host, std::chrono::milliseconds timeout) {
  WireResponse r = exchange(host, port, boost::beast::http::verb::get, "/__health", {}, timeout);
  return {r.status, r.status ? r.body : std::string()};
}

// The deadline is checked only between attempts, and each attempt has getHealth()'s own limit of
// two seconds, so the call can outlast `timeout` by about that much. A zero timeout returns false
// without asking.
bool waitForHealth(int port, std::chrono::milliseconds timeout, const std::string& host) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (getHealth(port, host).first == 200) return true;
    // Bounded polling: the service is started by another process.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace pw::test
