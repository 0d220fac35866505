/*
 * Coroutines for one loopback connection: connectLoopback opens it, and httpGet can then run on it
 * repeatedly, one call at a time. Errors come back as codes through redirect_error and are not
 * thrown.
 */
#include "http_fetch.h"

#include <boost/beast/http.hpp>

namespace pw::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

asio::awaitable<beast::error_code> connectLoopback(beast::tcp_stream& stream, int port,
                                                   std::chrono::milliseconds timeout) {
  beast::error_code ec;
  stream.expires_after(timeout);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  co_await stream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) stream.socket().set_option(tcp::no_delay(true), ec);
  co_return ec;
}

// The caller keeps one buffer per connection: a read may take in bytes beyond this response, and
// the next call on the stream must start from them.
asio::awaitable<Reply> httpGet(beast::tcp_stream& stream, beast::flat_buffer& buffer, int port,
                               std::string_view target, std::chrono::milliseconds timeout, bool keepBody) {
  Reply reply;
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::user_agent, "pw-bench");
  // One deadline covers the write and the read together, and replaces the one set for the connect.
  stream.expires_after(timeout);
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, reply.ec));
  if (reply.ec) co_return reply;

  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, reply.ec));
  if (reply.ec) co_return reply;
  auto& response = parser.get();
  reply.status = static_cast<int>(response.result_int());
  // Taken before the move below, so the size is known even when the body is dropped.
  reply.bodySize = response.body().size();
  reply.cacheTag = std::string(response["X-QuillFen-Cache"]);
  reply.keepAlive = response.keep_alive();
  if (keepBody) reply.body = std::move(response.body());
  co_return reply;
}

}  // namespace pw::bench
