// Requests whose body could be delimited in more than one way are refused
// before any handler runs, so that no body is read as the next request.
#include "server/request_framing.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/session_host.h"
#include "support/async_wait.h"
#include "support/stream_session.h"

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

// The session with a handler that counts its calls, over in-memory streams.
class FramingSessionTest : public ::testing::Test {
 protected:
  FramingSessionTest()
      : host_(std::make_shared<SessionHost>(
            [this](const Request& r, Response& w) -> Handler::Later {
              ++calls_;
              if (r.path == "/await-end") return answerOnceEnded(r, w);
              w.body = "served";
              return std::nullopt;
            },
            HttpServerOptions())) {}
  ~FramingSessionTest() override {
    host_->closeAll();
    io_.restart();
    io_.run_for(std::chrono::seconds(20));
  }

  // Sends `bytes`, ends the client's side; what the session sent until it
  // ended. No value when it did not end.
  std::optional<std::string> exchange(const std::string& bytes) {
    test::StreamSession s(io_, host_);
    s.send(bytes);
    s.endSending();
    if (!test::runUntil(io_, [&] { return s.ended(); })) return std::nullopt;
    return s.received();
  }

  static boost::asio::awaitable<void> answerOnceEnded(const Request& r, Response& w) {
    bool ended = co_await test::contextEnded(r.ctx, std::chrono::seconds(20));
    EXPECT_TRUE(ended);
    w.body = "answered";
  }

  boost::asio::io_context io_;
  int calls_ = 0;
  std::shared_ptr<SessionHost> host_;
};

TEST_F(FramingSessionTest, AmbiguousBodiesAreRefusedAndNothingAfterIsServed) {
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
    auto got = exchange("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n" + inner);
    ASSERT_TRUE(got) << "session did not end";
    EXPECT_EQ(got->rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << *got;
    EXPECT_NE(got->find("Connection: close\r\n"), std::string::npos) << *got;
    EXPECT_EQ(got->find("HTTP/1.1", 1), std::string::npos) << *got;
  }
  EXPECT_EQ(calls_, 0);

  // A sound chunked body is still read and dropped, and the next request
  // on the connection served.
  auto got = exchange("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                      "3\r\nabc\r\n0\r\n\r\n" + inner);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *got;
  EXPECT_NE(got->find("HTTP/1.1 200 OK\r\n", 1), std::string::npos) << *got;
  EXPECT_EQ(calls_, 2);
}

TEST_F(FramingSessionTest, BodyThatCannotBeReadEndsTheConnectionAfterTheReply) {
  // Found by fuzzing: a chunked body cut off inside its trailer ("0\r\n\rx",
  // then the client's end) left the connection open for good, waiting for
  // the rest of the body from a client that had gone, one descriptor each.
  // The handler answers only once the session has seen the body fail (its
  // request's context ends then), so the reply always comes after.
  const std::string head = "POST /await-end HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";
  for (std::string cut : {"0\r\n\rx", "0\r\nX-Trailer: y", "3\r\nab", "zz\r\n"}) {
    SCOPED_TRACE(cut);
    auto got = exchange(head + cut);
    ASSERT_TRUE(got) << "connection left open";
    EXPECT_EQ(got->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *got;
    EXPECT_NE(got->find("Connection: close\r\n"), std::string::npos) << *got;
  }
}

}  // namespace
}  // namespace pw
