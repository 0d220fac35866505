// One HTTP session driven over an in-memory stream: how requests are read,
// refused, answered and kept apart on one connection, what a handler's task
// sees of its client meanwhile, and how much a session reads ahead.
#include "server/http_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async_gate.h"
#include "base/format.h"
#include "support/async_wait.h"
#include "support/stream_session.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::parseReplies;
using test::Reply;
using test::runUntil;

std::string getRequest(std::string_view target, std::string_view extra = "") {
  return format("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n", target, extra);
}

// Sessions over in-memory streams on an io_context that the test's thread
// runs; they share one host, as the connections of one server do.
class SessionTest : public ::testing::Test {
 protected:
  void start(Handler handler, HttpServerOptions options = HttpServerOptions()) {
    host_ = std::make_shared<SessionHost>(std::move(handler), options);
  }
  std::unique_ptr<test::StreamSession> connect() { return std::make_unique<test::StreamSession>(io_, host_); }

  // Sends `bytes`, ends the client's side and runs the session to its end;
  // what it sent. No value when it did not end.
  std::optional<std::string> exchange(const std::string& bytes) {
    auto s = connect();
    s->send(bytes);
    s->endSending();
    if (!runUntil(io_, [&] { return s->ended(); })) return std::nullopt;
    return s->received();
  }

  bool runUntilReplies(test::StreamSession& s, size_t n, const std::vector<bool>& heads = {}) {
    return runUntil(io_, [&] { return parseReplies(s.received(), heads).size() >= n; });
  }

  void TearDown() override {
    release_.open();
    if (host_) host_->closeAll();
    io_.restart();
    io_.run_for(20s);  // until every session has ended
  }

  asio::io_context io_;
  std::shared_ptr<SessionHost> host_;
  AsyncGate release_;  // what waiting handlers wait for
};

TEST_F(SessionTest, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
  int calls = 0;
  start([&](const Request& r, Response& w) {
    ++calls;
    w.body = "path=" + r.path;
  });
  auto s = connect();
  s->send(getRequest("/a") + getRequest("/b") + getRequest("/c"));
  ASSERT_TRUE(runUntilReplies(*s, 3));
  s->send(getRequest("/d"));
  ASSERT_TRUE(runUntilReplies(*s, 4));
  auto replies = parseReplies(s->received());
  ASSERT_EQ(replies.size(), 4u);
  const char* paths[] = {"/a", "/b", "/c", "/d"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(replies[i].status, 200);
    EXPECT_EQ(replies[i].body, std::string("path=") + paths[i]);
    EXPECT_EQ(replies[i].header("Content-Length"), std::to_string(replies[i].body.size()));
    EXPECT_FALSE(replies[i].has("Connection"));
  }
  EXPECT_FALSE(s->ended());
  EXPECT_EQ(calls, 4);
}

TEST_F(SessionTest, ConnectionCloseAndHttp10AreHonoured) {
  start([](const Request&, Response& w) { w.body = "x"; });
  struct Case {
    const char* name;
    std::string requests;
    size_t replies;          // all answered
    const char* connection;  // of the last reply
  };
  const Case cases[] = {
      {"close asked", getRequest("/", "Connection: close\r\n") + getRequest("/after"), 1, "close"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n" + getRequest("/after"), 1, "close"},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n", 2, "close"},
      {"HTTP/1.1", getRequest("/") + getRequest("/"), 2, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = connect();
    s->send(tc.requests);
    ASSERT_TRUE(runUntilReplies(*s, tc.replies));
    const bool closes = *tc.connection != '\0';
    // A closing session drains what comes for a moment; a kept one waits.
    EXPECT_EQ(runUntil(io_, [&] { return s->ended(); }, closes ? 20s : 0ms), closes);
    auto replies = parseReplies(s->received());
    ASSERT_EQ(replies.size(), tc.replies);
    EXPECT_EQ(replies.back().header("Connection"), tc.connection);
    if (tc.replies == 2 && closes) {
      EXPECT_EQ(replies[0].header("Connection"), "keep-alive");
    }
  }
}

TEST_F(SessionTest, UnreadableRequestsAreRefusedAndClosed) {
  int calls = 0;
  start([&](const Request&, Response&) { ++calls; });
  std::string bigFields;  // 22 fields of 50,000 bytes: over 1 MiB in all
  for (int i = 0; i < 22; ++i) bigFields += format("X-Big-%d: %s\r\n", i, std::string(50000 - 12, 'b'));
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
    bool emptyBody;
  };
  const Case cases[] = {
      {"garbage", "this is not http\r\n\r\n", "HTTP/1.1 400 ", false},
      {"header without colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColonHere\r\n\r\n", "HTTP/1.1 400 ", false},
      {"bad escape in path", "GET /a%zzb HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 ", false},
      {"relative target", "GET index.html HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 ", false},
      {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", false},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 ", false},
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 ", false},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1 505 ", false},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", "HTTP/1.1 505 ", false},
      {"HTTP/1.x", "GET / HTTP/1.x\r\nHost: a\r\n\r\n", "HTTP/1.1 400 ", false},
      {"asterisk", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 ", true},
      {"asterisk options", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 ", true},
      {"header block over 1 MiB", getRequest("/", bigFields), "HTTP/1.1 431 ", false},
      {"one value of 100 KiB", getRequest("/", "X-Long: " + std::string(100 << 10, 'v') + "\r\n"), "HTTP/1.1 431 ", false},
      {"one name of 100 KiB", getRequest("/", std::string(100 << 10, 'n') + ": v\r\n"), "HTTP/1.1 431 ", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = exchange(tc.request + getRequest("/after"));
    ASSERT_TRUE(got) << "session did not end";
    EXPECT_EQ(got->rfind(tc.statusLine, 0), 0u) << got->substr(0, 200);
    // One reply only: the request after the bad one is not served.
    EXPECT_EQ(got->find("HTTP/1.1", 1), std::string::npos) << *got;
    EXPECT_NE(got->find("Connection: close\r\n"), std::string::npos) << *got;
    size_t end = got->find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(got->substr(end + 4).empty(), tc.emptyBody) << *got;
    if (tc.emptyBody) {
      EXPECT_NE(got->find("Content-Length: 0\r\n"), std::string::npos) << *got;
    }
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(SessionTest, WhatEndsBeforeAHeaderIsCompleteGetsNoReplyUnlessItBegan) {
  start([](const Request&, Response& w) { w.body = "x"; });
  auto nothing = exchange("");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, "");
  auto partial = exchange("GET / HTTP/1.1\r\nHost: a\r\n");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->rfind("HTTP/1.1 400 ", 0), 0u) << *partial;
}

TEST_F(SessionTest, LargeHeadersWithinTheLimitsAreServed) {
  start([](const Request& r, Response& w) {
    w.body = std::to_string(r.headers.fields().size()) + " " + std::to_string(r.headers.get("X-Long").size());
  });
  // 20 fields of 50,000 bytes (1,000,000 bytes in all, under 1 MiB), one of
  // them 60 KiB long.
  std::string extra = "X-Long: " + std::string(60 << 10, 'v') + "\r\n";
  for (int i = 0; i < 19; ++i) extra += format("X-Big-%d: %s\r\n", i, std::string(50000 - 12, 'b'));
  auto got = exchange(getRequest("/", extra));
  ASSERT_TRUE(got);
  auto replies = parseReplies(*got);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].body, "21 61440");  // with Host
}

TEST_F(SessionTest, RequestFieldsAsHandlersSeeThem) {
  Request seen;
  start([&](const Request& r, Response&) { seen = r; });
  struct Case {
    std::string request;
    std::string method, target, path, rawQuery, host;
  };
  const Case cases[] = {
      {"GET /a%20b/c.js?force=1&x=%41 HTTP/1.1\r\nHost: localhost:58770\r\n\r\n", "GET", "/a%20b/c.js?force=1&x=%41",
       "/a b/c.js", "force=1&x=%41", "localhost:58770"},
      {"get /x HTTP/1.1\r\nHost: [::1]:1\r\n\r\n", "get", "/x", "/x", "", "[::1]:1"},
      {"POST http://127.0.0.1:9/p%2Fq?a HTTP/1.1\r\nHost: other\r\n\r\n", "POST", "http://127.0.0.1:9/p%2Fq?a", "/p/q",
       "a", "127.0.0.1:9"},
      {"GET /h HTTP/1.0\r\n\r\n", "GET", "/h", "/h", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    seen = Request();
    auto got = exchange(tc.request);
    ASSERT_TRUE(got);
    ASSERT_EQ(parseReplies(*got).size(), 1u);
    EXPECT_EQ(seen.method, tc.method);
    EXPECT_EQ(seen.target, tc.target);
    EXPECT_EQ(seen.path, tc.path);
    EXPECT_EQ(seen.rawQuery, tc.rawQuery);
    EXPECT_EQ(seen.host, tc.host);
  }
}

TEST_F(SessionTest, ResponseHeadersAndLengths) {
  start([](const Request& r, Response& w) {
    if (r.path == "/shared") {
      w.sharedBody = std::make_shared<const std::string>("shared bytes");
      w.body = "ignored";
      return;
    }
    if (r.path == "/nocontent") {
      w.status = 204;
      return;
    }
    if (r.path == "/bad-status") {
      w.status = 42;
      w.body = "odd";
      return;
    }
    w.status = 201;
    w.headers.set("x-quillfen-cache", "hit");
    w.headers.set("Content-Length", "999");  // wrong on purpose: the server's count wins
    w.headers.set("Connection", "keep-alive, close");
    w.headers.set("X-Split", "a\r\nInjected: yes");
    w.body = "hello";
  });
  auto got = exchange(getRequest("/shared") + getRequest("/nocontent") + getRequest("/bad-status") + getRequest("/") + getRequest("/after"));
  ASSERT_TRUE(got);
  auto replies = parseReplies(*got);
  ASSERT_EQ(replies.size(), 4u) << *got;  // the handler's "close" ends the connection
  EXPECT_EQ(replies[0].body, "shared bytes");
  EXPECT_EQ(replies[1].status, 204);
  EXPECT_FALSE(replies[1].has("Content-Length"));
  EXPECT_EQ(replies[2].status, 500);
  EXPECT_EQ(replies[2].body, "odd");
  const Reply& last = replies[3];
  EXPECT_EQ(last.status, 201);
  EXPECT_EQ(last.body, "hello");
  EXPECT_EQ(last.header("Content-Length"), "5");
  EXPECT_EQ(last.header("Connection"), "close");
  EXPECT_FALSE(last.has("Injected"));
  EXPECT_FALSE(last.header("Date").empty());
  size_t at = got->rfind("HTTP/1.1 201 Created\r\n");
  ASSERT_NE(at, std::string::npos) << *got;
  EXPECT_NE(got->find("\r\nX-Quillfen-Cache: hit\r\n", at), std::string::npos) << *got;
  EXPECT_NE(got->find("\r\nX-Split: a  Injected: yes\r\n", at), std::string::npos) << *got;
}

TEST_F(SessionTest, HeadSendsLengthButNoBody) {
  test::TempDir dir;
  test::writeAll(dir.sub("f.js"), "file bytes");
  auto [file, err] = SendableFile::open(dir.sub("f.js"));
  ASSERT_FALSE(err) << err.text();
  // A copy of the binding: clang 14's lambdas capture no structured binding.
  start([&, sendable = file](const Request& r, Response& w) {
    w.headers.set("Content-Type", "text/plain");
    if (r.path == "/file") {
      w.fileBody = sendable;
    } else {
      w.body = "0123456789";
    }
  });
  // Each GET after a HEAD parses cleanly only if the HEAD reply had no body.
  auto got = exchange("HEAD /f HTTP/1.1\r\nHost: a\r\n\r\n" + getRequest("/f") + "HEAD /file HTTP/1.1\r\nHost: a\r\n\r\n" +
                      getRequest("/file"));
  ASSERT_TRUE(got);
  auto replies = parseReplies(*got, {true, false, true, false});
  ASSERT_EQ(replies.size(), 4u) << *got;
  EXPECT_EQ(replies[0].header("Content-Length"), "10");
  EXPECT_EQ(replies[1].body, "0123456789");
  EXPECT_EQ(replies[2].header("Content-Length"), "10");
  EXPECT_EQ(replies[3].body, "file bytes");
  EXPECT_EQ(replies[3].header("Content-Length"), "10");
}

// Connections of one thread take turns: while one is sent a big answer (held
// in memory, from a file, or a run of pipelined ones), another's small
// answer completes, and the big one arrives whole afterwards.
TEST_F(SessionTest, BigAnswersAreWrittenInTurnsThatLetOtherConnectionsThrough) {
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  test::TempDir dir;
  test::writeAll(dir.sub("big.bin"), big);
  auto [file, err] = SendableFile::open(dir.sub("big.bin"));
  ASSERT_FALSE(err) << err.text();
  const auto held = std::make_shared<const std::string>(big);
  const auto piece = std::make_shared<const std::string>(big.substr(0, 64 << 10));
  start([&, sendable = file](const Request& r, Response& w) {
    if (r.path == "/held") w.sharedBody = held;
    if (r.path == "/file") w.fileBody = sendable;
    if (r.path == "/piece") w.sharedBody = piece;
    if (r.path == "/small") w.body = "small";
  });
  std::string pipelined;
  for (int i = 0; i < 64; ++i) pipelined += getRequest("/piece");
  struct Case {
    const char* what;
    std::string requests;
    size_t replies;
    size_t bodyBytes;
  };
  const Case cases[] = {{"held", getRequest("/held"), 1, big.size()},
                        {"file", getRequest("/file"), 1, big.size()},
                        {"pipelined", pipelined, 64, 64 * piece->size()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = connect();
    first->send(c.requests);
    auto second = connect();
    second->send(getRequest("/small"));
    // One handler at a time, so that what the first connection has got is
    // seen as the second's answer completes.
    io_.restart();
    while (parseReplies(second->received()).empty() && io_.run_one_for(20s) > 0) {
    }
    ASSERT_EQ(parseReplies(second->received()).size(), 1u);
    EXPECT_EQ(parseReplies(second->received())[0].body, "small");
    EXPECT_LT(first->received().size(), c.bodyBytes / 2) << "the first connection took more than its turns";
    ASSERT_TRUE(runUntilReplies(*first, c.replies));
    auto replies = parseReplies(first->received());
    ASSERT_EQ(replies.size(), c.replies);
    if (c.replies == 1) {
      EXPECT_TRUE(replies[0].body == big);
    }
    for (const auto& reply : replies) {
      EXPECT_EQ(reply.body.size(), c.bodyBytes / c.replies);
    }
  }
}

asio::awaitable<void> answerOnceEnded(const Request& r, Response& w, bool& ended) {
  ended = co_await test::contextEnded(r.ctx, 20s);
  w.body = "answered";
}

TEST_F(SessionTest, ContextEndsWhenClientGoesAway) {
  bool entered = false;
  bool ended = false;
  start([&](const Request& r, Response& w) -> Handler::Later {
    entered = true;
    return answerOnceEnded(r, w, ended);
  });
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "gone" : "end of stream");
    entered = ended = false;
    auto s = connect();
    s->send(getRequest("/wait"));
    ASSERT_TRUE(runUntil(io_, [&] { return entered; }));
    if (reset) {
      s->leave();
    } else {
      s->endSending();
    }
    ASSERT_TRUE(runUntil(io_, [&] { return s->ended(); }));
    EXPECT_TRUE(ended);
  }
}

asio::awaitable<void> answerWhenOpen(AsyncGate& proceed, const Request& r, Response& w, bool& endedEarly) {
  co_await proceed.openedWithin(20s);
  endedEarly = r.ctx.done();
  w.body = r.path;
}

TEST_F(SessionTest, ContextLivesWhileClientWaitsAndEndsAfterReply) {
  bool entered = false;
  bool endedEarly = true;
  AsyncGate proceed;
  std::vector<Context> contexts;
  start([&](const Request& r, Response& w) -> Handler::Later {
    contexts.push_back(r.ctx);
    if (r.path == "/slow") {
      entered = true;
      return answerWhenOpen(proceed, r, w, endedEarly);
    }
    w.body = r.path;
    return std::nullopt;
  });
  auto s = connect();
  s->send(getRequest("/slow"));
  ASSERT_TRUE(runUntil(io_, [&] { return entered; }));
  // A pipelined request arriving while the handler runs, and then the
  // client's end of sending, are kept, not taken for the client going away.
  s->send(getRequest("/next"));
  s->endSending();
  test::runReady(io_);
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_FALSE(contexts[0].done());
  proceed.open();
  ASSERT_TRUE(runUntil(io_, [&] { return s->ended(); }));
  auto replies = parseReplies(s->received());
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].body, "/slow");
  EXPECT_EQ(replies[1].body, "/next");
  EXPECT_EQ(replies[1].header("Connection"), "close");
  EXPECT_FALSE(endedEarly);
  ASSERT_EQ(contexts.size(), 2u);
  for (const Context& ctx : contexts) EXPECT_TRUE(ctx.done());
}

TEST_F(SessionTest, ClosingTheHostEndsTheRequestContextAndTheTaskItsSession) {
  bool entered = false;
  bool ended = false;
  start([&](const Request& r, Response& w) -> Handler::Later {
    entered = true;
    return answerOnceEnded(r, w, ended);
  });
  auto s = connect();
  s->send(getRequest("/wait"));
  ASSERT_TRUE(runUntil(io_, [&] { return entered; }));
  host_->closeAll();
  ASSERT_TRUE(runUntil(io_, [&] { return s->ended(); }));
  EXPECT_TRUE(ended);
  EXPECT_EQ(s->received(), "");  // no reply once the server closes
}

TEST_F(SessionTest, SmallBodiesAreDroppedAndTheConnectionKept) {
  std::vector<std::string> paths;
  start([&](const Request& r, Response& w) -> Handler::Later {
    paths.push_back(r.method + " " + r.path);
    if (r.path == "/wait") {
      return [](AsyncGate& release, Response& out) -> asio::awaitable<void> {
        co_await release.opened();
        out.body = "waited";
      }(release_, w);
    }
    w.body = "ok";
    return std::nullopt;
  });
  auto s = connect();
  std::string body(100 * 1000, 'z');
  // One small body in the same write as its header, one that arrives while
  // a handler's task waits, a chunked one, then a request without body.
  s->send(format("POST /one HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n%s", body.size(), body) +
          format("POST /wait HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n", body.size()));
  ASSERT_TRUE(runUntil(io_, [&] { return paths.size() == 2; }));
  s->send(body);
  test::runReady(io_);
  release_.open();
  s->send("POST /two HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nGET /\r\n0\r\n\r\n" + getRequest("/three"));
  ASSERT_TRUE(runUntilReplies(*s, 4));
  auto replies = parseReplies(s->received());
  ASSERT_EQ(replies.size(), 4u);
  for (const Reply& r : replies) EXPECT_FALSE(r.has("Connection"));
  EXPECT_EQ(replies[1].body, "waited");
  EXPECT_EQ(paths, (std::vector<std::string>{"POST /one", "POST /wait", "POST /two", "GET /three"}));
}

TEST_F(SessionTest, LargeBodyIsNotReadButEndsTheConnection) {
  int calls = 0;
  start([&](const Request&, Response& w) {
    ++calls;
    w.body = "answered";
  });
  // Announces 1 GiB but sends only 2 MiB of it: a session that waited for
  // or buffered the body would never answer. A chunked body of 2 MiB is no
  // different, but its size is learnt only while it is dropped, after the
  // reply has gone out.
  struct Case {
    std::string request;
    const char* connection;
  };
  const Case cases[] = {
      {"POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 1073741824\r\n\r\n" + std::string(2 << 20, 'x'), "close"},
      {"POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" + std::string(2 << 20, 'x'), ""},
  };
  for (const Case& tc : cases) {
    calls = 0;
    auto s = connect();
    s->send(tc.request + getRequest("/after"));
    ASSERT_TRUE(runUntil(io_, [&] { return s->ended(); }));
    auto replies = parseReplies(s->received());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "answered");
    EXPECT_EQ(replies[0].header("Connection"), tc.connection);
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(SessionTest, ExpectContinueBodyIsNeverAskedFor) {
  start([](const Request&, Response& w) { w.body = "no thanks"; });
  auto s = connect();
  s->send("PUT /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  ASSERT_TRUE(runUntil(io_, [&] { return s->ended(); }));
  auto replies = parseReplies(s->received());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].header("Connection"), "close");
}

TEST_F(SessionTest, SlowHeaderIsCutOffAfterTheTimeout) {
  HttpServerOptions options;
  options.readHeaderTimeout = 300ms;
  int calls = 0;
  start([&](const Request&, Response& w) {
    ++calls;
    w.body = "x";
  }, options);
  auto startTime = std::chrono::steady_clock::now();
  auto partial = connect();
  partial->send("GET / HTTP/1.1\r\nHost: a\r\n");
  ASSERT_TRUE(runUntil(io_, [&] { return partial->ended(); }));
  EXPECT_EQ(partial->received(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - startTime, 300ms);

  // An idle kept connection has no limit: it outlives the header time limit
  // and still takes its next request; the limit applies again once that
  // request's first bytes have come.
  auto idle = connect();
  idle->send(getRequest("/"));
  ASSERT_TRUE(runUntilReplies(*idle, 1));
  asio::steady_timer later(io_, 3 * options.readHeaderTimeout);  // the idle time itself is what is tested
  bool sent = false;
  later.async_wait([&](boost::system::error_code) {
    idle->send(getRequest("/"));
    sent = true;
  });
  ASSERT_TRUE(runUntil(io_, [&] { return sent && parseReplies(idle->received()).size() == 2; }));
  EXPECT_FALSE(idle->ended());
  idle->send("GET / HTTP/1.1\r\nHost: a\r\n");
  ASSERT_TRUE(runUntil(io_, [&] { return idle->ended(); }));
  EXPECT_EQ(parseReplies(idle->received()).size(), 2u);
  EXPECT_EQ(calls, 2);
}

asio::awaitable<void> throwLater() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom later");
}

TEST_F(SessionTest, HandlerThatThrowsDropsItsConnectionWithoutAReply) {
  start([](const Request& r, Response& w) -> Handler::Later {
    if (r.path == "/throw") throw std::runtime_error("boom");
    if (r.path == "/throw-later") return throwLater();
    w.body = "fine";
    return std::nullopt;
  });
  for (const char* path : {"/throw", "/throw-later"}) {
    auto s = connect();
    s->send(getRequest(path) + getRequest("/"));
    ASSERT_TRUE(runUntil(io_, [&] { return s->ended(); })) << path;
    EXPECT_EQ(s->received(), "") << path;
  }
}

TEST_F(SessionTest, ReadAheadBehindAWaitingTaskIsBoundedOverAllSessions) {
  // Clients that pipeline behind a request that waits make each session
  // read ahead, but only as far as one budget for all of them lets it.
  HttpServerOptions options;
  options.readAheadBudget = 300 << 10;
  int waiting = 0;
  start([&](const Request& r, Response& w) -> Handler::Later {
    if (r.path != "/wait") {
      w.body = "quick";
      return std::nullopt;
    }
    ++waiting;
    return [](AsyncGate& release, Response& out) -> asio::awaitable<void> {
      co_await release.opened();
      out.body = "waited";
    }(release_, w);
  }, options);

  // 2,000 requests of 250 bytes each, 500 KB, behind the waiting one.
  const std::string one = getRequest("/q", "X-Pad: " + std::string(250 - getRequest("/q", "X-Pad: \r\n").size(), 'p') + "\r\n");
  ASSERT_EQ(one.size(), 250u);
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += one;
  std::vector<std::unique_ptr<test::StreamSession>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(connect());
    sessions.back()->send(getRequest("/wait"));
  }
  ASSERT_TRUE(runUntil(io_, [&] { return waiting == 3; }));
  for (auto& s : sessions) s->send(pipelined);
  test::runReady(io_);

  size_t read = 0;
  for (auto& s : sessions) read += s->bytesRead();
  const size_t requests = 3 * getRequest("/wait").size();
  // Each session may read a first small piece without the budget.
  EXPECT_LE(read, requests + options.readAheadBudget + 3 * 512);
  EXPECT_GE(read, requests + options.readAheadBudget - (4 << 10)) << "reading stopped short of the budget";
  EXPECT_LE(host_->readAhead.held(), options.readAheadBudget);

  release_.open();
  auto replyCount = [](const std::string& bytes) {
    size_t n = 0;
    for (size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
  };
  for (auto& s : sessions) {
    ASSERT_TRUE(runUntil(io_, [&] { return replyCount(s->received()) == 2001; }));
    auto replies = parseReplies(s->received());
    ASSERT_EQ(replies.size(), 2001u);
    EXPECT_EQ(replies.front().body, "waited");
    EXPECT_EQ(replies.back().body, "quick");
  }
  EXPECT_EQ(host_->readAhead.held(), 0u) << "budget not given back once the bytes were parsed";
}

TEST_F(SessionTest, ReadAheadOfOneSessionStopsAtItsOwnLimit) {
  HttpServerOptions options;
  options.readAheadBudget = 64 << 20;
  bool waiting = false;
  start([&](const Request& r, Response& w) -> Handler::Later {
    if (r.path != "/wait") return std::nullopt;
    waiting = true;
    return [](AsyncGate& release, Response& out) -> asio::awaitable<void> {
      co_await release.opened();
      out.body = "waited";
    }(release_, w);
  }, options);
  auto s = connect();
  s->send(getRequest("/wait"));
  ASSERT_TRUE(runUntil(io_, [&] { return waiting; }));
  std::string pipelined;
  while (pipelined.size() < (3 << 20)) pipelined += getRequest("/q");
  s->send(pipelined);
  test::runReady(io_);
  EXPECT_LE(s->bytesRead(), getRequest("/wait").size() + (1 << 20) + (64 << 10));
  EXPECT_GE(s->bytesRead(), 1 << 20);
}

}  // namespace
}  // namespace pw
