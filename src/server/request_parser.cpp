/*
 * Supplies the callbacks that Beast's basic_parser calls as it reads a request: the request line
 * first, then each field, then the body in pieces. Line and fields are copied into request_, while
 * plain and chunked bodies both run through dropBody(), which only counts. A callback that sets ec
 * to an error stops the parse.
 */
#include "server/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace pw {

namespace http = boost::beast::http;

RequestParser::RequestParser() {
  header_limit(static_cast<uint32_t>(kMaxHeaderBytes));
  // The body's limit is kept by dropBody(), after the header: a larger
  // announced body must still get its reply (and then the close).
  body_limit(boost::none);
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  version_ = version;
  ec = {};
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;  // never called for requests
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code& ec) {
  // Only name and value count, without colon, padding or line end: together 65536 bytes pass and
  // 65537 fail.
  if (name.size() + value.size() > kMaxFieldBytes) {
    ec = http::error::header_limit;
    return;
  }
  if (boost::beast::iequals(name, "Host")) ++hostFields_;
  request_.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  ec = {};
}

void RequestParser::on_header_impl(error_code& ec) { ec = {}; }

void RequestParser::on_body_init_impl(const boost::optional<uint64_t>&, error_code& ec) { ec = {}; }

size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  dropBody(body.size(), ec);
  return body.size();
}

void RequestParser::on_chunk_header_impl(uint64_t, string_view, error_code& ec) { ec = {}; }

size_t RequestParser::on_chunk_body_impl(uint64_t, string_view body, error_code& ec) {
  // Chunk data only; the chunk headers go to on_chunk_header_impl() and do not count.
  dropBody(body.size(), ec);
  return body.size();
}

void RequestParser::on_finish_impl(error_code& ec) { ec = {}; }

void RequestParser::dropBody(size_t n, error_code& ec) {
  bodyRead_ += n;
  // Exactly 262144 bytes still pass; the next one sets body_limit.
  ec = bodyRead_ > kMaxDiscardedBody ? error_code(http::error::body_limit) : error_code();
}

}  // namespace pw
