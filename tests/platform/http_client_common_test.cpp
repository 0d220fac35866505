/*
 * Checks failureReason against a table of complete expected messages, so any change in wording,
 * punctuation or host and port placement fails. One server URL and one proxy URL serve all rows;
 * each row's flag decides whether the proxy is passed along.
 */
#include "platform/http_client_common.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pw::http_detail {
namespace {

// A parse failure is recorded but does not stop the test, so the caller still receives `u`.
HttpUrl url(const std::string& text) {
  HttpUrl u;
  EXPECT_FALSE(parseHttpUrl(text, &u)) << text;
  return u;
}

// The one place both clients' failure texts are made: each kind, direct and
// through a proxy, where the proxy is what could not be reached.
TEST(FailureReasonTest, EachKindInTheProgramsWords) {
  using Kind = Failure::Kind;
  const HttpUrl server = url("http://upstream.test:8080/wps/version.json");
  // The credentials must appear in no message: proxy rows show just proxy.corp or proxy.corp:3128.
  // Being optional lets the loop's conditional mix it with nullopt.
  const std::optional<HttpUrl> proxy = url("http://user:pw@proxy.corp:3128");
  // `routeNote` brings its own leading separator, since it is expected directly after the proxy
  // address, inside the closing brackets.
  struct Case {
    Failure failure;
    bool viaProxy;
    std::string routeNote, want;
  };
  // With viaProxy set, kEndBeforeResponse and kPlatform still expect no mention of the proxy.
  const Case cases[] = {
      {{Kind::kNameNotResolved}, false, "", "dial tcp: lookup upstream.test: no such host（域名无法解析）"},
      {{Kind::kNameNotResolved}, true, "；代理 a:1不通",
       "proxyconnect tcp: dial tcp: lookup proxy.corp: no such host（无法连接代理服务器 proxy.corp:3128；代理 a:1不通）"},
      {{Kind::kConnectionRefused}, false, "",
       "dial tcp upstream.test:8080: connect: connection refused（连接被拒绝）"},
      {{Kind::kConnectionRefused}, true, "",
       "proxyconnect tcp: dial tcp proxy.corp:3128: connect: connection refused（无法连接代理服务器 proxy.corp:3128）"},
      // Without a cause of ours, no note either.
      {{Kind::kCannotConnect, "network is unreachable"}, false, "；x",
       "dial tcp upstream.test:8080: connect: network is unreachable"},
      {{Kind::kCannotConnect, "network is unreachable"}, true, "",
       "proxyconnect tcp: dial tcp proxy.corp:3128: connect: network is unreachable（无法连接代理服务器 proxy.corp:3128）"},
      {{Kind::kEndInBody}, false, "", "unexpected EOF"},
      {{Kind::kEndBeforeResponse}, true, "", "EOF"},
      {{Kind::kMalformedResponse}, false, "", "net/http: malformed HTTP response"},
      {{Kind::kCancelled}, false, "", "net/http: request canceled"},
      {{Kind::kCertificate, std::string(kHostMismatch)}, false, "",
       "tls: failed to verify certificate: x509: certificate is not valid for the requested host（证书与主机名不符）"},
      {{Kind::kHandshake}, false, "", "tls: handshake failure（TLS 握手失败）"},
      {{Kind::kPlatform, "the platform's own words"}, true, "", "the platform's own words"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureReason(c.failure, server, c.viaProxy ? proxy : std::nullopt, c.routeNote), c.want);
  }
}

}  // namespace
}  // namespace pw::http_detail
