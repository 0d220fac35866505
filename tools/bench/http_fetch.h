#ifndef PW_TOOLS_BENCH_HTTP_FETCH_H_
#define PW_TOOLS_BENCH_HTTP_FETCH_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

namespace pw::bench {

// What one GET brought back. `ec` is set when no whole response arrived
// (refused, reset, timed out); the other fields are then empty.
struct Reply {
  boost::beast::error_code ec;
  int status = 0;
  size_t bodySize = 0;
  std::string cacheTag;  // the program's cache tag header, "" when absent
  std::string body;      // kept only when asked for
  bool keepAlive = false;
};

// Connects `stream` to 127.0.0.1:port with Nagle off, within `timeout`.
boost::asio::awaitable<boost::beast::error_code> connectLoopback(boost::beast::tcp_stream& stream, int port,
                                                                 std::chrono::milliseconds timeout);

// Sends one keep-alive GET of `target` on an open connection and reads the
// whole response, both within `timeout`.
boost::asio::awaitable<Reply> httpGet(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer, int port,
                                      std::string_view target, std::chrono::milliseconds timeout, bool keepBody);

}  // namespace pw::bench

#endif  // PW_TOOLS_BENCH_HTTP_FETCH_H_
