#include "platform/tcp_dial.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "base/format.h"
#include "platform/system_error.h"

namespace pw {

namespace asio = boost::asio;

Error dialTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return errorf("dial tcp %s:%d: %s", host, port, systemErrorText(ec));
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::optional<boost::system::error_code> result;
  socket.async_connect({address, static_cast<unsigned short>(port)},
                       [&](const boost::system::error_code& e) { result = e; });
  io.run_for(timeout);
  if (!result) return errorf("dial tcp %s:%d: i/o timeout", host, port);
  if (*result) return errorf("dial tcp %s:%d: %s", host, port, result->message());
  return Error();
}

}  // namespace pw
