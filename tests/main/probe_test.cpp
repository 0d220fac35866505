/*
 * Checks how the program tells what holds a port: healthNamesThisApp judges the body of a health
 * answer, and alreadyRunning asks a live port. There are three outcomes: the own app answers and
 * counts as running, another answer gives an error naming the port, and no answer gives neither.
 * ForeignServer supplies the answers over a real loopback connection.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio.hpp>

#include "base/build_info.h"
#include "base/format.h"
#include "main/serve.h"
#include "server/http_server.h"
#include "support/process.h"

namespace pw {
namespace {

// The app's name is spliced between raw strings, so the first case reads {"app":"NAME"} with
// kAppName as NAME. Only a string that equals the name exactly counts; a trailing space is enough
// to fail.
TEST(ProbeTest, HealthDocumentIsReadAsGoReadsItIntoOneField) {
  const std::string app = kAppName;
  const std::pair<std::string, bool> cases[] = {
      {R"({"app":")" + app + R"("})", true},
      {R"({"app":")" + app + R"(","build":"1.2.6","sync":true,"n":[1,{"x":null}]})", true},
      {" \n\t{\"app\":\"" + app + "\"}", true},
      {R"({"app":")" + app + R"("} trailing words)", true},  // only the first value is read
      {R"({"app":")" + app + R"("}{"app":"other"})", true},
      {R"({"APP":")" + app + R"("})", true},  // keys match without regard to case
      {R"({"app":")" + app + R"(","App":"other"})", false},  // the last match wins
      {R"({"app":"other","aPp":")" + app + R"("})", true},
      {R"({"app":null})", false},
      {R"({"app":1})", false},
      {R"({"app":[")" + app + R"("]})", false},
      {R"({"app":")" + app + R"(","x":[})", false},
      {R"({"app":")" + app + R"(")", false},  // cut short
      {R"({"app":"Quillfen-Pagewick"})", false},
      {R"({"app":")" + app + R"( "})", false},
      {R"({"name":")" + app + R"("})", false},
      {R"([")" + app + R"("])", false},
      {R"(")" + app + R"(")", false},
      {"null", false},
      {"", false},
      {"hello", false},
      {"<html>404</html>", false},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(healthNamesThisApp(body), want) << body;
}

// A server on a loopback address, answering every request with `body`.
class ForeignServer {
 public:
  explicit ForeignServer(std::string body)
      : server_(threads_, [body](const Request&, Response& w) { w.body = body; }) {
    // Port 0 lets the system pick a free port; port() then reports the one it chose.
    auto [v4, err] = listenTcp(threads_.at(0), "127.0.0.1", 0);
    EXPECT_FALSE(err) << err.text();
    v4_ = std::move(v4);
    server_.serve(*v4_, [](Error) {});
  }
  // Stops the server while the listener and the threads still exist, as members are destroyed only
  // after this body.
  ~ForeignServer() { server_.shutdown(); }
  int port() const { return v4_->port(); }

 private:
  // Must stay ahead of server_, which is constructed from it; members are destroyed in reverse, so
  // the threads go last.
  IoThreads threads_{1};
  HttpServer server_;
  std::unique_ptr<Listener> v4_;
};

TEST(ProbeTest, AlreadyRunningTellsOwnInstanceFromForeignOwner) {
  {
    ForeignServer own(format(R"({"app":"%s","build":"x"})", kAppName));
    auto [running, err] = alreadyRunning(own.port());
    EXPECT_TRUE(running);
    EXPECT_FALSE(err) << err.text();
  }
  for (std::string body : {"not json", R"({"app":"other"})", ""}) {
    ForeignServer foreign(body);
    auto [running, err] = alreadyRunning(foreign.port());
    EXPECT_FALSE(running) << body;
    EXPECT_EQ(err.text(), format("端口 %d 已被其他程序占用", foreign.port())) << body;
  }
}

TEST(ProbeTest, NoAnswerMeansNotRunningWithoutError) {
  // Nothing listening.
  int port = test::freePort();
  ASSERT_NE(port, 0);
  auto [running, err] = alreadyRunning(port);
  EXPECT_FALSE(running);
  EXPECT_FALSE(err) << err.text();

  // A listener that takes connections but never answers: the 1 s limit.
  boost::asio::io_context io;
  // The system completes the connection for a listening socket even though accept is never called,
  // so the probe connects and then waits for an answer.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto start = std::chrono::steady_clock::now();
  auto [running2, err2] = alreadyRunning(silent.local_endpoint().port());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(running2);
  EXPECT_FALSE(err2) << err2.text();
  // The lower bound shows that the probe really waited instead of failing at once; the upper one
  // leaves a slow machine plenty of room.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace pw
