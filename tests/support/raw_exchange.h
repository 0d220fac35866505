#ifndef PW_TESTS_SUPPORT_RAW_EXCHANGE_H_
#define PW_TESTS_SUPPORT_RAW_EXCHANGE_H_

// One raw exchange with a server on 127.0.0.1: the bytes are written as they
// are, the sending side is closed, and everything the server sends until it
// closes is read. Header-only, so that fuzz targets can use it without the
// test framework.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

namespace pw::test {

// What the server sent; nothing when connecting failed or the server had not
// closed the connection within `timeout`. A failed write (the server closed
// early) is no failure: what it sent is still read.
inline std::optional<std::string> exchangeRaw(int port, std::string_view bytes,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return std::nullopt;
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string got;
  bool closed = false;
  char chunk[16384];
  std::function<void()> next = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code readEc, size_t n) {
      got.append(chunk, n);
      if (readEc) {
        closed = true;
        return;
      }
      next();
    });
  };
  next();
  io.run_for(timeout);
  if (!closed) return std::nullopt;
  return got;
}

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_RAW_EXCHANGE_H_
