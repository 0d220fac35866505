#ifndef PW_TESTS_NETNS_PROXY_CHECKS_H_
#define PW_TESTS_NETNS_PROXY_CHECKS_H_

// What the tests of proxy settings share. They run in a network namespace of
// their own (tests/support/netns-run), whose /etc/hosts names upstream.test
// 127.0.0.1: the upstream is addressed by that name, so that the client's
// proxy rules apply to it (they never apply to this machine's addresses),
// and it is reached either directly or through the test proxy, which maps
// the same name. The test proxy's log tells which way each check went.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "platform/http_client.h"
#include "support/fake_upstream.h"
#include "support/process.h"
#include "support/test_proxy.h"

namespace pw::test {

// How a series of checks went.
struct CheckTally {
  int ok = 0;          // 200 with the version document
  int viaProxy = 0;    // requests the test proxy forwarded
  std::string error;   // the first failure, "" for none
};

// Whether this process runs in the namespace that netns-run makes.
inline ::testing::AssertionResult inPrivateNetwork() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto found = resolver.resolve("upstream.test", "80", ec);
  if (ec || found.empty() || found.begin()->endpoint().address().to_string() != "127.0.0.1") {
    return ::testing::AssertionFailure() << "upstream.test does not resolve to 127.0.0.1: run these tests through "
                                            "tests/support/netns-run (a private network namespace)";
  }
  return ::testing::AssertionSuccess();
}

// Where nothing listens: a loopback port that was free a moment ago.
inline std::string deadHostPort() { return "127.0.0.1:" + std::to_string(freePort()); }

// An upstream that offers the version document, addressed by name.
class NamedUpstream {
 public:
  NamedUpstream() {
    up.route("/wps/version.json", FakeResponse{.body = R"({"version":"v1"})", .contentType = "application/json"});
  }
  std::string url(const std::string& path = "/wps/version.json") const {
    return "http://upstream.test:" + std::to_string(up.port()) + path;
  }
  FakeUpstream up;
};

// `n` checks of the version document with `client`; the proxy's log shows
// which of them went through it.
inline CheckTally runChecks(HttpClient& client, const NamedUpstream& upstream, const TestProxy& proxy, int n = 20) {
  const HttpHeaders headers = {{"User-Agent", "quillfen-pagewick/test"}, {"Accept-Encoding", "identity"}};
  CheckTally t;
  const size_t before = proxy.requests().size();
  for (int i = 0; i < n; ++i) {
    HttpResponse r = client.get(Context(), upstream.url(), headers, 1 << 20);
    if (!r.err && r.status == 200 && r.body == R"({"version":"v1"})") {
      ++t.ok;
    } else if (t.error.empty()) {
      t.error = r.err ? r.err.text() : "status " + std::to_string(r.status);
    }
  }
  t.viaProxy = static_cast<int>(proxy.requests().size() - before);
  return t;
}

}  // namespace pw::test

#endif  // PW_TESTS_NETNS_PROXY_CHECKS_H_
