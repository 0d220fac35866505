#ifndef PW_SERVER_REQUEST_PARSER_H_
#define PW_SERVER_REQUEST_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "server/http_types.h"

namespace pw {

// The longest header block a request may have; a longer one is answered with
// 431.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;
// The longest one header field (name and value) may be; a longer one is
// answered with 431 too, like a header block over its limit.
inline constexpr size_t kMaxFieldBytes = 64 << 10;
// A request body up to this size is read and dropped so that the connection
// can be kept; a larger one closes the connection after the reply.
inline constexpr uint64_t kMaxDiscardedBody = 256 << 10;

// Reads one request from the bytes of its connection: the request line and
// the header fields straight into a Request (field names as sent, in order),
// then the body, which no handler reads, counted and dropped. Feed it with
// put() and put_eof(); by default a put() stops at the header's end.
//
// Errors: header_limit for a header block over kMaxHeaderBytes or a field
// over kMaxFieldBytes (431), body_limit once the body passes
// kMaxDiscardedBody, any other for bytes that are no request (400).
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  // The request read so far: method, target and headers once the header is
  // done. The caller may take it over then.
  Request& request() { return request_; }
  // The HTTP version as 10 * major + minor (11 for HTTP/1.1).
  int version() const { return version_; }
  // How many Host fields the header has.
  int hostFields() const { return hostFields_; }
  // Bytes of the body read and dropped so far.
  uint64_t bodyRead() const { return bodyRead_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code& ec) override;
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(uint64_t, string_view, error_code& ec) override;
  size_t on_chunk_body_impl(uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  // Counts `n` bytes of body; body_limit once they pass the limit.
  void dropBody(size_t n, error_code& ec);

  Request request_;
  int version_ = 0;
  int hostFields_ = 0;
  uint64_t bodyRead_ = 0;
};

}  // namespace pw

#endif  // PW_SERVER_REQUEST_PARSER_H_
