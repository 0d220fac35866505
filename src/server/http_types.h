#ifndef PW_SERVER_HTTP_TYPES_H_
#define PW_SERVER_HTTP_TYPES_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace pw {

// Header fields in order of arrival or of setting. Names are compared without
// regard to letter case; set() stores names in canonical form ("X-Quillfen-Cache").
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name` by one value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// "x-quillfen-cache" -> "X-Quillfen-Cache": the first letter and every letter
// after a hyphen in upper case, the rest in lower case.
std::string canonicalHeaderName(std::string_view name);

// A request as the handlers see it.
struct Request {
  std::string method;    // exactly as sent ("GET", "get", ...)
  std::string target;    // the request target as sent
  std::string path;      // the URL path, percent-escapes decoded
  std::string rawQuery;  // the query string without "?", as sent
  std::string host;      // the Host the client addressed (host and optional port)
  Headers headers;
  // Ends when the client goes away or the server is done with the request.
  Context ctx;

  // The first value of query parameter `name`, decoded; "" when absent.
  std::string queryValue(std::string_view name) const;
};

// A response, built in memory by a handler and sent by the server. The server
// adds Content-Length and never sends a body for HEAD.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, sent in place of `body`: bytes shared with other responses.
  std::shared_ptr<const std::string> sharedBody;
};

using Handler = std::function<void(const Request&, Response&)>;

// The platform's plain-text error reply: removes Content-Length, sets
// Content-Type "text/plain; charset=utf-8" and X-Content-Type-Options
// "nosniff", the status, and the body `message` + "\n". Other headers stay.
void httpError(Response& w, std::string_view message, int status);

}  // namespace pw

#endif  // PW_SERVER_HTTP_TYPES_H_
