#ifndef PW_TESTS_SUPPORT_TEST_PROXY_H_
#define PW_TESTS_SUPPORT_TEST_PROXY_H_

// A small forwarding HTTP proxy on 127.0.0.1 (ephemeral port) for tests of
// the client's proxy settings:
//
//   pw::test::TestProxy proxy;
//   proxy.mapHost("upstream.test");             // resolved by the proxy alone
//   // GET http://upstream.test:PORT/x through the proxy reaches
//   // http://127.0.0.1:PORT/x; CONNECT upstream.test:PORT tunnels there.
//   proxy.requireBasic("user", "secret");       // 407 until these come
//   EXPECT_EQ(proxy.requests().size(), 1u);     // what it was asked, in order
//
// It forwards absolute-form requests and tunnels CONNECT, to loopback only:
// a mapped name or a loopback address. Any other host gets 502, so that
// nothing a test does leaves the machine. Every member is safe to call from
// any thread; the destructor closes every connection and joins its threads.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pw::test {

// One request as the proxy received it.
struct ProxyRequest {
  std::string method;              // "GET" or "CONNECT"
  std::string target;              // "http://host:port/path" or "host:port"
  std::string proxyAuthorization;  // the header's value, "" when absent
  int status = 0;                  // what the proxy answered (407, 502), or 200 once forwarded
};

class TestProxy {
 public:
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string hostPort() const;

  // Requests for `name` go to 127.0.0.1 (at the port they name).
  void mapHost(const std::string& name);
  // Every request is answered 407 with "Proxy-Authenticate: Basic" until it
  // carries these credentials.
  void requireBasic(const std::string& user, const std::string& password);
  // Every request is answered 407 with these challenges (for example
  // {"Negotiate", "NTLM"}), whatever it carries.
  void refuseWith(const std::vector<std::string>& challenges);

  std::vector<ProxyRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_TEST_PROXY_H_
