#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http_client.h"
#include "support/tls_upstream.h"

namespace pw {
namespace {

using namespace std::chrono_literals;

const HttpHeaders kTlsHeaders = {{"User-Agent", "quillfen-pagewick/test"}, {"Accept-Encoding", "identity"}};
const std::string kRefused = "tls: failed to verify certificate: x509: ";
// An unknown root is what a company's TLS inspection looks like to a
// desktop that lacks the company's root: the text says so.
#ifdef _WIN32
const std::string kUnknownRoot =
    "certificate signed by unknown authority（证书的签发机构不受信任：可能是公司 HTTPS 检查的根证书不在 Windows 证书存储中）";
#else
const std::string kUnknownRoot =
    "certificate signed by unknown authority（证书的签发机构不受信任：可能是公司 HTTPS 检查的根证书不在系统的证书存储中）";
#endif

class HttpClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tls.ready()) << tls.whyNot();
    tls.put("x.txt", "over tls");
  }
  test::TlsUpstream tls;
};

TEST_F(HttpClientTlsTest, TrustsTheTestAuthorityAndRefusesWhatItDidNotVouchFor) {
  auto client = newHttpClient(HttpClientOptions{.timeout = 20s}, tls.system());
  struct Case {
    std::string certificate, problem;
  };
  const Case cases[] = {
      {"good", ""},
      {"wronghost", "certificate is not valid for the requested host（证书与主机名不符）"},
      {"expired", "certificate has expired or is not yet valid（证书已过期或尚未生效）"},
      {"selfsigned", kUnknownRoot},
  };
  for (const auto& c : cases) {
    const std::string url = tls.url(c.certificate) + "/x.txt";
    HttpResponse r = client->get(Context(), url, kTlsHeaders, 1000);
    if (c.problem.empty()) {
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "over tls");
      EXPECT_EQ(r.contentType, "text/plain");
      continue;
    }
    EXPECT_EQ(r.err.text(), "Get \"" + url + "\": " + kRefused + c.problem) << c.certificate;
    EXPECT_EQ(r.status, 0) << c.certificate;
    EXPECT_EQ(r.body, "") << c.certificate;
  }
}

TEST_F(HttpClientTlsTest, WithoutTheTestAuthorityTheSystemsStoreDecides) {
  auto client = newHttpClient(HttpClientOptions{});
  const std::string url = tls.url("good") + "/x.txt";
  HttpResponse r = client->get(Context(), url, kTlsHeaders, 1000);
  // Wine's WinHTTP refuses without telling why; elsewhere the reason is named.
  const std::string refused = "Get \"" + url + "\": tls: ";
  EXPECT_EQ(r.err.text().substr(0, refused.size()), refused) << r.err.text();
#ifndef _WIN32
  EXPECT_EQ(r.err.text(), refused + "failed to verify certificate: x509: " + kUnknownRoot);
#endif
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
}

// The helper ends with its object, under Wine too, where a host program
// cannot be waited for: once the object is gone, nothing listens on its
// ports any more.
TEST(TlsUpstreamLifetime, ItsServersEndWithTheObject) {
  std::vector<int> ports;
  {
    test::TlsUpstream tls;
    ASSERT_TRUE(tls.ready()) << tls.whyNot();
    for (const char* certificate : {"good", "wronghost", "expired", "selfsigned"}) ports.push_back(tls.port(certificate));
  }
  boost::asio::io_context io;
  for (int port : ports) {
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    EXPECT_EQ(ec, boost::asio::error::connection_refused) << "port " << port << ": " << ec.message();
  }
}

}  // namespace
}  // namespace pw
