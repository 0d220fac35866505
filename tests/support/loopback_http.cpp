#include "support/loopback_http.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>

namespace pw::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// One I/O context per thread, reused by every exchange of that thread: made
// and torn down for each of hundreds of requests, Asio's per-context timer
// thread under Wine corrupted the test's heap now and then.
asio::io_context& threadContext() {
  thread_local asio::io_context io;
  io.restart();
  return io;
}

}  // namespace

WireResponse exchange(const std::string& address, int port, http::verb method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      std::chrono::milliseconds timeout) {
  asio::io_context& io = threadContext();
  WireResponse out;
  {
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    http::request<http::empty_body> request(method, target, 11);
    std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    request.set(http::field::host, host + ":" + std::to_string(port));
    for (const auto& [name, value] : headers) request.set(name, value);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    if (method == http::verb::head) parser.skip(true);

    boost::system::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address, ec), static_cast<unsigned short>(port));
    if (ec) return out;
    stream.expires_after(timeout);
    stream.async_connect(endpoint, [&](beast::error_code ec1) {
      if (ec1) return;
      http::async_write(stream, request, [&](beast::error_code ec2, size_t) {
        if (ec2) return;
        http::async_read(stream, buffer, parser, [&](beast::error_code ec3, size_t) {
          if (ec3) return;
          out.status = static_cast<int>(parser.get().result_int());
          out.headers = parser.get().base();
          out.body = parser.get().body();
        });
      });
    });
    io.run();
  }
  // What the stream's end left queued (its cancelled timer) runs here, not
  // in the next exchange.
  io.restart();
  io.run();
  return out;
}

WireResponse httpGet(int port, const std::string& target, const std::string& address) {
  return exchange(address, port, http::verb::get, target);
}

WireResponse postSync(int port, const std::string& target) {
  return exchange("127.0.0.1", port, http::verb::post, target, {{"X-QuillFen-Shim", "1"}});
}

}  // namespace pw::test
