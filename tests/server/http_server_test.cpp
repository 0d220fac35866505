// The server over real sockets: listeners, the I/O threads, and what only a
// socket shows (bodies sent from the kernel or the file, a reader that does
// not keep up, a close that must not reset the reply away). How one
// connection's requests are read and answered is tested over an in-memory
// stream (http_session_test.cpp).
#include "server/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/async_gate.h"
#include "base/format.h"
#include "base/gate.h"
#include "platform/sendable_file.h"
#include "support/async_wait.h"
#include "support/http_reply.h"
#include "support/temp_dir.h"
#include "support/system_texts.h"

namespace pw {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// Counts events and lets a test wait for a number of them.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  int value() {
    std::lock_guard lock(mu_);
    return n_;
  }
  bool waitFor(int n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A plain TCP client that writes raw bytes and reads replies with time
// limits (generous: a bound for a reply that never comes, never waited out by
// one that does). Every operation runs `io` on the calling thread.
class RawClient {
 public:
  RawClient(asio::io_context& io, int port, const std::string& host = "127.0.0.1") : io_(io), socket_(io) {
    boost::system::error_code ec;
    socket_.connect({asio::ip::make_address(host), static_cast<unsigned short>(port)}, ec);
    connected_ = !ec;
  }

  bool connected() const { return connected_; }

  bool send(std::string_view data) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(data), ec);
    return !ec;
  }

  // Starts writing `data` in the background; it goes on while reading.
  void sendInBackground(std::shared_ptr<std::string> data) {
    asio::async_write(socket_, asio::buffer(*data), [data](boost::system::error_code, size_t) {});
  }

  std::optional<test::Reply> readResponse(bool head = false, std::chrono::milliseconds timeout = 60s) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    bool done = false;
    beast::error_code result;
    http::async_read(socket_, buffer_, parser, [&](beast::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    if (!runUntil(done, timeout) || result) return std::nullopt;
    return test::replyOf(parser.get());
  }

  // Reads until the server closes the connection; the bytes read on the way
  // (after those already buffered) are returned. No value on a timeout.
  std::optional<std::string> readUntilClosed(std::chrono::milliseconds timeout = 60s) {
    std::string data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.clear();
    bool closed = false;
    std::function<void()> next;
    char chunk[4096];
    next = [&] {
      socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, size_t n) {
        data.append(chunk, n);
        if (ec) {
          closed = true;
          return;
        }
        next();
      });
    };
    next();
    if (!runUntil(closed, timeout)) return std::nullopt;
    return data;
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  // Runs the I/O until `done`, at most `timeout`; on a timeout the socket's
  // operations are cancelled and false is returned.
  bool runUntil(bool& done, std::chrono::milliseconds timeout) {
    io_.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && io_.run_one_until(deadline) > 0) {
    }
    if (done) return true;
    boost::system::error_code ec;
    socket_.cancel(ec);
    io_.restart();
    io_.run();
    return false;
  }

  asio::io_context& io_;
  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
  bool connected_ = false;
};

// A server on 127.0.0.1 with an ephemeral port, serving `handler` on I/O
// threads of its own. Handlers that wait do so on `release`, which opens
// before the server shuts down.
class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(int ioThreads = 2) : threads_(ioThreads) {}

  // Stops the server when it goes away: declared after what the handler
  // uses, it ends the handlers before that is destroyed, also when an
  // assertion leaves the test early.
  class [[nodiscard]] Running {
   public:
    explicit Running(ServerTest* test) : test_(test) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { test_->stop(); }

   private:
    ServerTest* test_;
  };

  Running start(Handler handler, HttpServerOptions options = HttpServerOptions()) {
    auto [listener, err] = listenTcp(threads_.at(0), "127.0.0.1", 0);
    EXPECT_FALSE(err) << err.text();
    if (!err) {
      listener_ = std::move(listener);
      port_ = listener_->port();
      server_ = std::make_unique<HttpServer>(threads_, std::move(handler), options);
      server_->serve(*listener_, [this](Error e) {
        serveErr_ = std::move(e);
        serveEnded_.open();
      });
    }
    return Running(this);
  }

  void stop() {
    release_.open();
    if (server_) server_->shutdown();
  }

  void TearDown() override { stop(); }

  RawClient client() { return RawClient(io_, port_); }

  // A client that leaves in the middle of the body of `big` ends only its
  // own connection: the next one still gets `body` for `other`.
  void expectALeaverHarmsNoOther(const std::string& big, const std::string& other, const std::string& body);

  IoThreads threads_;
  asio::io_context io_;
  AsyncGate release_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<HttpServer> server_;
  Gate serveEnded_;
  Error serveErr_;
  int port_ = 0;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return format("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n", target, extra);
}

void ServerTest::expectALeaverHarmsNoOther(const std::string& big, const std::string& other, const std::string& body) {
  {
    RawClient gone = client();
    ASSERT_TRUE(gone.send(get(big)));
    gone.close();
  }
  RawClient after = client();
  ASSERT_TRUE(after.send(get(other)));
  auto res = after.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, body);
}

TEST_F(ServerTest, SharedBodiesGoOutWholeAndInOrderBesideHeadAnswers) {
  auto big = std::make_shared<const std::string>(std::string(1 << 20, 'k') + "end");
  auto running = start([&](const Request& r, Response& w) {
    if (r.path == "/small") {
      w.body = "small";
      return;
    }
    w.headers.set("Content-Type", "text/javascript");
    if (r.method != "HEAD") {
      w.sharedBody = big;
    } else {
      w.headers.set("Content-Length", std::to_string(big->size()));
    }
  });
  RawClient c = client();
  ASSERT_TRUE(c.send(get("/big") + "HEAD /big HTTP/1.1\r\nHost: a\r\n\r\n" + get("/big") + get("/small")));
  auto first = c.readResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header("Content-Length"), std::to_string(big->size()));
  EXPECT_TRUE(first->body == *big);
  EXPECT_FALSE(first->header("Date").empty());
  auto head = c.readResponse(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(big->size()));
  auto second = c.readResponse();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->body == *big);
  auto small = c.readResponse();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "small");

  expectALeaverHarmsNoOther("/big", "/small", "small");
}

std::shared_ptr<const SendableFile> openSendable(const test::TempDir& dir, const std::string& name,
                                                 const std::string& contents) {
  test::writeAll(dir.sub(name), contents);
  auto [file, err] = SendableFile::open(dir.sub(name));
  EXPECT_FALSE(err) << err.text();
  return file;
}

TEST_F(ServerTest, FileBodiesGoOutWholeAndHeadAnnouncesTheirSize) {
  test::TempDir dir;
  const std::string contents = std::string(3 << 20, 'f') + "end";
  auto big = openSendable(dir, "big.js", contents);
  auto empty = openSendable(dir, "empty.js", "");
  ASSERT_TRUE(big && empty);
  auto running = start([&](const Request& r, Response& w) {
    if (r.path == "/small") {
      w.body = "small";
      return;
    }
    w.headers.set("Content-Type", "text/javascript");
    w.body = "not sent";  // the file takes its place
    w.fileBody = r.path == "/empty" ? empty : big;
    if (r.path == "/ready") {
      w.readyHead = std::make_shared<const std::string>(responseHead(200, w.headers, std::to_string(big->size())));
    }
  });
  RawClient c = client();
  // The request after the HEAD parses only if the HEAD reply had no body.
  ASSERT_TRUE(c.send(get("/big") + "HEAD /big HTTP/1.1\r\nHost: a\r\n\r\n" + get("/ready") + get("/empty") +
                     get("/small")));
  auto first = c.readResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header("Content-Length"), std::to_string(contents.size()));
  EXPECT_EQ(first->header("Content-Type"), "text/javascript");
  EXPECT_FALSE(first->header("Date").empty());
  EXPECT_TRUE(first->body == contents);
  auto head = c.readResponse(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(contents.size()));
  auto ready = c.readResponse();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->body == contents);
  auto none = c.readResponse();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->header("Content-Length"), "0");
  EXPECT_EQ(none->body, "");
  auto small = c.readResponse();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "small");
}

// One I/O thread: whatever one connection waits for holds up the others
// unless it waits without the thread.
class OneThreadServerTest : public ServerTest {
 protected:
  OneThreadServerTest() : ServerTest(1) {}
};

TEST_F(OneThreadServerTest, AFileBodyToASlowReaderHoldsUpNoOtherConnection) {
  test::TempDir dir;
  const std::string contents = std::string(16 << 20, 's') + "end";  // far more than the sockets hold
  auto big = openSendable(dir, "big.js", contents);
  ASSERT_TRUE(big);
  auto running = start([&](const Request& r, Response& w) {
    if (r.path == "/big") {
      w.fileBody = big;
    } else {
      w.body = "quick";
    }
  });
  RawClient slow = client();
  ASSERT_TRUE(slow.send(get("/big")));
  // The slow client reads nothing yet: its reply cannot be done.
  RawClient quick = client();
  ASSERT_TRUE(quick.send(get("/quick")));
  auto res = quick.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "quick");
  auto whole = slow.readResponse(false, 60s);  // 16 MiB, slow under Wine
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->body == contents);

  expectALeaverHarmsNoOther("/big", "/quick", "quick");
}

asio::awaitable<void> openWhenEnded(Context ctx, Gate& sawEnd) {
  bool ended = co_await test::contextEnded(ctx, 20s);
  if (ended) sawEnd.open();
}

TEST_F(ServerTest, ContextEndsWhenClientGoesAway) {
  Counter entered;
  Gate sawEnd;
  auto running = start([&](const Request& r, Response&) -> Handler::Later {
    entered.add();
    return openWhenEnded(r.ctx, sawEnd);
  });
  RawClient c = client();
  ASSERT_TRUE(c.send(get("/wait")));
  ASSERT_TRUE(entered.waitFor(1));
  c.close();
  EXPECT_TRUE(sawEnd.waitFor(10s));
}


asio::awaitable<void> answerWhenReleased(AsyncGate& release, Response& w) {
  co_await release.openedWithin(60s);
  w.body = "done";
}

TEST_F(ServerTest, BlockedHandlersDoNotHoldUpOtherConnections) {
  constexpr int kBlocked = 200;
  Counter entered;
  auto running = start([&](const Request& r, Response& w) -> Handler::Later {
    if (r.path == "/block") {
      entered.add();
      return answerWhenReleased(release_, w);
    }
    w.body = "done";
    return std::nullopt;
  });
  std::vector<std::unique_ptr<RawClient>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::make_unique<RawClient>(io_, port_));
    ASSERT_TRUE(blocked.back()->connected());
    ASSERT_TRUE(blocked.back()->send(get("/block")));
  }
  ASSERT_TRUE(entered.waitFor(kBlocked, 30s)) << entered.value();

  RawClient quick = client();
  ASSERT_TRUE(quick.send(get("/quick")));
  auto res = quick.readResponse(false, 5s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done");

  release_.open();
  for (auto& c : blocked) {
    auto r = c->readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  }
}

// Run under ThreadSanitizer too: connections on two I/O threads share the
// read-ahead budget and the server's list of sessions.
class ServerConcurrencyTest : public ServerTest {};

TEST_F(ServerConcurrencyTest, PipeliningClientsBehindWaitingTasksAreAllAnsweredInOrder) {
  constexpr int kClients = 20;
  constexpr int kPipelined = 300;
  HttpServerOptions options;
  options.readAheadBudget = 256 << 10;  // far less than the clients send
  Counter entered;
  auto running = start([&](const Request& r, Response& w) -> Handler::Later {
    if (r.path == "/block") {
      entered.add();
      return answerWhenReleased(release_, w);
    }
    w.body = r.path;
    return std::nullopt;
  }, options);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(io_, port_));
    ASSERT_TRUE(clients.back()->send(get("/block")));
  }
  ASSERT_TRUE(entered.waitFor(kClients, 30s)) << entered.value();
  for (int i = 0; i < kClients; ++i) {
    auto pipelined = std::make_shared<std::string>();
    for (int k = 0; k < kPipelined; ++k) *pipelined += get(format("/c%d/r%d", i, k), "X-Pad: " + std::string(300, 'p') + "\r\n");
    clients[i]->sendInBackground(pipelined);
  }
  release_.open();
  for (int i = 0; i < kClients; ++i) {
    auto first = clients[i]->readResponse();
    ASSERT_TRUE(first) << i;
    EXPECT_EQ(first->body, "done");
    for (int k = 0; k < kPipelined; ++k) {
      auto res = clients[i]->readResponse();
      ASSERT_TRUE(res) << i << " " << k;
      ASSERT_EQ(res->body, format("/c%d/r%d", i, k));
    }
  }
}

asio::awaitable<void> answerOnceEnded(const Request& r, Response& w, Counter& ended) {
  bool gone = co_await test::contextEnded(r.ctx, 20s);
  if (gone) ended.add();
  w.body = "too late";
}

TEST_F(ServerConcurrencyTest, ShutdownEndsWaitingTasksAndWaitsForThem) {
  constexpr int kClients = 30;
  Counter entered;
  Counter ended;
  auto running = start([&](const Request& r, Response& w) -> Handler::Later {
    entered.add();
    return answerOnceEnded(r, w, ended);
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(io_, port_));
    ASSERT_TRUE(clients.back()->send(get("/wait") + get("/after")));
  }
  ASSERT_TRUE(entered.waitFor(kClients, 30s)) << entered.value();
  server_->shutdown();  // returns once every task has run to its end
  EXPECT_EQ(ended.value(), kClients);
  for (auto& c : clients) {
    auto data = c->readUntilClosed();
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, "");  // no reply once the server is closing
  }
}

// The client is still sending when the reply has gone out: the server must
// drain before it closes, or the client's system would reset the reply away.
TEST_F(ServerTest, LargeBodyIsNotReadButEndsTheConnection) {
  Counter calls;
  auto running = start([&](const Request&, Response& w) {
    calls.add();
    w.body = "answered";
  });
  RawClient c = client();
  // Announces 1 GiB but sends only 2 MiB of it: a server that waited for or
  // buffered the body would never answer.
  auto data = std::make_shared<std::string>("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 1073741824\r\n\r\n" +
                                            std::string(2 << 20, 'x'));
  c.sendInBackground(data);
  auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "answered");
  EXPECT_EQ(res->header("Connection"), "close");
  EXPECT_TRUE(c.readUntilClosed());
  EXPECT_EQ(calls.value(), 1);
}


TEST(ListenTest, ErrorsNameTheAddressAndTheStep) {
  asio::io_context io;
  auto [first, err] = listenTcp(io, "127.0.0.1", 0);
  ASSERT_FALSE(err) << err.text();
  int port = first->port();
  EXPECT_EQ(first->address(), format("127.0.0.1:%d", port));

  auto [second, err2] = listenTcp(io, "127.0.0.1", port);
  EXPECT_FALSE(second);
  EXPECT_EQ(err2.text(), format("listen tcp 127.0.0.1:%d: bind: %s", port, test::addressInUseReason()));

  // The IPv6 listener takes IPv6 only, so it shares the port number.
  auto [v6, err3] = listenTcp(io, "::1", port);
  ASSERT_FALSE(err3) << err3.text();
  EXPECT_EQ(v6->address(), format("[::1]:%d", port));
  auto [v6again, err4] = listenTcp(io, "::1", port);
  EXPECT_EQ(err4.text(), format("listen tcp [::1]:%d: bind: %s", port, test::addressInUseReason()));
}

TEST(ListenTest, OneServerOnTwoListenersUntilAcceptFails) {
  IoThreads threads(2);
  auto [v4, err] = listenTcp(threads.at(0), "127.0.0.1", 0);
  ASSERT_FALSE(err) << err.text();
  auto [v6, err6] = listenTcp(threads.at(1), "::1", v4->port());
  ASSERT_FALSE(err6) << err6.text();
  HttpServer server(threads, [](const Request& r, Response& w) { w.body = r.host; });
  std::promise<Error> ended4, ended6;
  server.serve(*v4, [&](Error e) { ended4.set_value(std::move(e)); });
  server.serve(*v6, [&](Error e) { ended6.set_value(std::move(e)); });

  asio::io_context io;
  for (std::string host : {"127.0.0.1", "::1"}) {
    RawClient c(io, v4->port(), host);
    ASSERT_TRUE(c.connected()) << host;
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h-" + host + "\r\n\r\n"));
    auto res = c.readResponse();
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->body, "h-" + host);
  }
  v4->close();
  auto result4 = ended4.get_future();
  ASSERT_EQ(result4.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result4.get().text(), format("accept tcp 127.0.0.1:%d: use of closed network connection", v4->port()));
  // The other listener still serves.
  RawClient c(io, v6->port(), "::1");
  ASSERT_TRUE(c.send(get("/")));
  EXPECT_TRUE(c.readResponse());
  server.shutdown();
  auto result6 = ended6.get_future();
  ASSERT_EQ(result6.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result6.get());
}

TEST(HttpTypesTest, CanonicalHeaderNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"x-quillfen-cache", "X-Quillfen-Cache"}, {"CONTENT-TYPE", "Content-Type"}, {"etag", "Etag"},
      {"x--y", "X--Y"},                         {"-a", "-A"},                     {"", ""},
      {"bad name", "bad name"},                 {"1st-thing", "1st-Thing"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderName(in), want) << in;
}

TEST(HttpTypesTest, HeadersCompareNamesWithoutCase) {
  Headers h;
  h.add("x-a", "1");
  h.add("X-A", "2");
  h.add("Other", "3");
  EXPECT_EQ(h.get("X-a"), "1");
  EXPECT_TRUE(h.has("OTHER"));
  h.set("x-A", "9");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0], std::make_pair(std::string("Other"), std::string("3")));
  EXPECT_EQ(h.fields()[1], std::make_pair(std::string("X-A"), std::string("9")));
  h.remove("other");
  EXPECT_FALSE(h.has("Other"));
  EXPECT_EQ(h.get("missing"), "");
}

TEST(HttpTypesTest, QueryValueTakesTheFirstDecodedValue) {
  struct Case {
    const char* query;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"force=1", "force", "1"},
      {"force=1&force=0", "force", "1"},
      {"force=%20TRUE%20", "force", " TRUE "},
      {"force=a+b", "force", "a b"},
      {"force", "force", ""},
      {"x=1", "force", ""},
      {"force=%zz&force=2", "force", "2"},     // a malformed pair is skipped
      {"force=1;x=2&force=3", "force", "3"},   // so is one with a semicolon
      {"&&f%6Frce=ok", "force", "ok"},         // the key is decoded too
      {"force=%", "force", ""},
  };
  for (const Case& tc : cases) {
    Request r;
    r.rawQuery = tc.query;
    EXPECT_EQ(r.queryValue(tc.name), tc.want) << tc.query;
  }
}

TEST(HttpTypesTest, ErrorReplyKeepsOtherHeaders) {
  Response w;
  w.headers.set("Allow", "GET, HEAD");
  w.headers.set("Content-Length", "12");
  w.sharedBody = std::make_shared<const std::string>("stale");
  httpError(w, "method not allowed", 405);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "method not allowed\n");
  EXPECT_FALSE(w.sharedBody);
  EXPECT_EQ(w.headers.get("Allow"), "GET, HEAD");
  EXPECT_FALSE(w.headers.has("Content-Length"));
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace pw
