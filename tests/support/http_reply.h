#ifndef PW_TESTS_SUPPORT_HTTP_REPLY_H_
#define PW_TESTS_SUPPORT_HTTP_REPLY_H_

// Replies as a client reads them off a connection, for tests that check
// what the server sent. Header-only, so that fuzz targets can use it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace pw::test {

// A reply as the client read it.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (boost::beast::iequals(k, name)) return v;
    }
    return "";
  }
  bool has(std::string_view name) const {
    for (const auto& f : fields) {
      if (boost::beast::iequals(f.first, name)) return true;
    }
    return false;
  }
};

inline Reply replyOf(const boost::beast::http::response<boost::beast::http::string_body>& msg) {
  Reply reply;
  reply.status = msg.result_int();
  for (const auto& f : msg) reply.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  reply.body = msg.body();
  return reply;
}

// The complete replies in `bytes`, in order. `heads[i]` marks a reply to
// HEAD (its length announces no body). A body without a length runs to the
// end of the bytes, as to the end of the connection.
inline std::vector<Reply> parseReplies(std::string_view bytes, const std::vector<bool>& heads = {}) {
  namespace http = boost::beast::http;
  std::vector<Reply> replies;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    parser.skip(replies.size() < heads.size() && heads[replies.size()]);
    boost::beast::error_code ec;
    size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (!parser.is_done() && parser.is_header_done() && parser.need_eof()) {
      // To the end: what is left is the body.
      used = bytes.size();
      parser.put_eof(ec);
    }
    if (!parser.is_done()) break;
    replies.push_back(replyOf(parser.get()));
    bytes.remove_prefix(used);
  }
  return replies;
}

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_HTTP_REPLY_H_
