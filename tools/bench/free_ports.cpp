// free-ports: prints loopback ports that are free on 127.0.0.1 (and on ::1,
// where there is IPv6), drawn at random below the kernel's ephemeral range so
// that no outgoing connection of the load generators takes one meanwhile.
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include <boost/asio.hpp>

#include "base/flags.h"
#include "commands.h"

namespace pw::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A listening socket on the address and port; nullptr when it is taken. A
// missing IPv6 loopback counts as free.
std::unique_ptr<tcp::acceptor> claim(asio::io_context& io, const asio::ip::address& address, unsigned short port) {
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  boost::system::error_code ec;
  tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  if (ec && address.is_v6()) return acceptor;
  if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (ec == boost::system::errc::address_not_available && address.is_v6()) return acceptor;
  if (!ec) acceptor->listen(1, ec);
  return ec ? nullptr : std::move(acceptor);
}

}  // namespace

int runFreePorts(const std::vector<std::string>& args) {
  FlagSet flags("free-ports");
  int64_t& count = flags.defineInt("count", 1, "how many ports");
  if (flags.parse(args)) return 2;

  asio::io_context io;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  std::vector<std::unique_ptr<tcp::acceptor>> held;  // kept open so that no port is picked twice
  std::vector<int> ports;
  for (int attempt = 0; attempt < 2000 && static_cast<int64_t>(ports.size()) < count; ++attempt) {
    auto port = static_cast<unsigned short>(pick(random));
    auto v4 = claim(io, asio::ip::address_v4::loopback(), port);
    if (!v4) continue;
    auto v6 = claim(io, asio::ip::address_v6::loopback(), port);
    if (!v6) continue;
    held.push_back(std::move(v4));
    held.push_back(std::move(v6));
    ports.push_back(port);
  }
  if (static_cast<int64_t>(ports.size()) < count) {
    std::fprintf(stderr, "free-ports: found only %zu free ports\n", ports.size());
    return 1;
  }
  for (int port : ports) std::printf("%d\n", port);
  return 0;
}

}  // namespace pw::bench
