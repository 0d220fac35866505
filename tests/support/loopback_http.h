#ifndef PW_TESTS_SUPPORT_LOOPBACK_HTTP_H_
#define PW_TESTS_SUPPORT_LOOPBACK_HTTP_H_

// One HTTP/1.1 request to the program over a fresh loopback connection, for
// tests that drive the running service from outside.

#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace pw::test {

struct WireResponse {
  int status = 0;  // 0 when no answer arrived
  boost::beast::http::fields headers;
  std::string body;
};

WireResponse exchange(const std::string& address, int port, boost::beast::http::verb method,
                      const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// GET `target` on 127.0.0.1 (or `address`).
WireResponse httpGet(int port, const std::string& target, const std::string& address = "127.0.0.1");
// POST to a sync route (e.g. "/__sync?force=1") as the add-in does.
WireResponse postSync(int port, const std::string& target);

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_LOOPBACK_HTTP_H_
