// Requests whose body could be delimited in more than one way are refused
// before any handler runs, so that no body is read as the next request.
#include "server/request_framing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/http_server.h"
#include "server/io_threads.h"
#include "support/async_wait.h"
#include "support/raw_exchange.h"

namespace pw {
namespace {

Headers headersOf(const std::vector<std::pair<std::string, std::string>>& fields) {
  Headers h;
  for (const auto& [name, value] : fields) h.add(name, value);
  return h;
}

TEST(RequestFramingTest, OnlyOneFinalChunkedAndNoLengthBesideIt) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string refusal;
  };
  const std::string unsupported = "unsupported transfer encoding";
  const std::string both = "both Content-Length and Transfer-Encoding";
  const Case cases[] = {
      {{}, ""},
      {{{"Content-Length", "12"}}, ""},
      {{{"Transfer-Encoding", "chunked"}}, ""},
      {{{"transfer-encoding", " Chunked\t"}}, ""},
      {{{"Transfer-Encoding", "gzip, chunked"}}, ""},
      {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, ""},
      {{{"Transfer-Encoding", "gzip"}}, unsupported},
      {{{"Transfer-Encoding", "identity"}}, unsupported},
      {{{"Transfer-Encoding", "xchunked"}}, unsupported},
      {{{"Transfer-Encoding", "chunked, gzip"}}, unsupported},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}}, unsupported},
      {{{"Transfer-Encoding", "chunked, chunked"}}, unsupported},
      {{{"Transfer-Encoding", "chunked;q=1"}}, unsupported},
      {{{"Transfer-Encoding", ""}}, unsupported},
      {{{"Transfer-Encoding", " , "}}, unsupported},
      {{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, both},
      {{{"Transfer-Encoding", "gzip"}, {"Content-Length", "5"}}, both},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [n, v] : c.fields) shown += n + ": " + v + "; ";
    EXPECT_EQ(requestFramingRefusal(headersOf(c.fields)), c.refusal) << shown;
  }
}

TEST(RequestFramingTest, ServerRefusesAmbiguousBodiesAndServesNothingAfter) {
  std::atomic<int> calls{0};
  IoThreads threads(2);
  HttpServer server(threads, [&](const Request&, Response& w) {
    ++calls;
    w.body = "served";
  });
  auto [listener, err] = listenTcp(threads.at(0), "127.0.0.1", 0);
  ASSERT_FALSE(err) << err.text();
  server.serve(*listener, [](Error) {});

  // Each body holds a complete request: a server that took the body for the
  // next request would answer it.
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string framings[] = {
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: xchunked\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: chunked, chunked\r\n",
      "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n",
      "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n",
  };
  for (const std::string& framing : framings) {
    SCOPED_TRACE(framing);
    auto got = test::exchangeRaw(listener->port(), "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n" + inner);
    ASSERT_TRUE(got) << "connection not closed";
    EXPECT_EQ(got->rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << *got;
    EXPECT_NE(got->find("Connection: close\r\n"), std::string::npos) << *got;
    EXPECT_EQ(got->find("HTTP/1.1", 1), std::string::npos) << *got;
  }
  EXPECT_EQ(calls.load(), 0);

  // A sound chunked body is still read and dropped, and the next request
  // on the connection served.
  auto got = test::exchangeRaw(listener->port(),
                               "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                               "3\r\nabc\r\n0\r\n\r\n" + inner);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *got;
  EXPECT_NE(got->find("HTTP/1.1 200 OK\r\n", 1), std::string::npos) << *got;
  EXPECT_EQ(calls.load(), 2);

  listener->close();
  server.shutdown();
}

boost::asio::awaitable<void> answerOnceEnded(const Request& r, Response& w) {
  bool ended = co_await test::contextEnded(r.ctx, std::chrono::seconds(20));
  EXPECT_TRUE(ended);
  w.body = "answered";
}

TEST(RequestFramingTest, BodyThatCannotBeReadEndsTheConnectionAfterTheReply) {
  // Found by fuzzing: a chunked body cut off inside its trailer ("0\r\n\rx",
  // then the client's end) left the connection open for good, waiting for
  // the rest of the body from a client that had gone, one descriptor each.
  // The handler answers only once the server has seen the body fail (its
  // request's context ends then), so the reply always comes after.
  IoThreads threads(2);
  HttpServer server(threads, [](const Request& r, Response& w) -> Handler::Later { return answerOnceEnded(r, w); });
  auto [listener, err] = listenTcp(threads.at(0), "127.0.0.1", 0);
  ASSERT_FALSE(err) << err.text();
  server.serve(*listener, [](Error) {});
  const std::string head = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";
  for (std::string cut : {"0\r\n\rx", "0\r\nX-Trailer: y", "3\r\nab", "zz\r\n"}) {
    SCOPED_TRACE(cut);
    auto got = test::exchangeRaw(listener->port(), head + cut, std::chrono::seconds(10));
    ASSERT_TRUE(got) << "connection left open";
    EXPECT_EQ(got->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *got;
    EXPECT_NE(got->find("Connection: close\r\n"), std::string::npos) << *got;
  }
  listener->close();
  server.shutdown();
}

}  // namespace
}  // namespace pw
