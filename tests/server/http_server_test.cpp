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
#include "platform/sendable_bytes.h"
#include "platform/sendable_file.h"
#include "support/async_wait.h"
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

struct ParsedResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (beast::iequals(k, name)) return v;
    }
    return "";
  }
  bool hasField(std::string_view name) const {
    for (const auto& f : fields) {
      if (beast::iequals(f.first, name)) return true;
    }
    return false;
  }
};

// A plain TCP client that writes raw bytes and reads replies with time
// limits. Every operation runs `io` on the calling thread.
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

  std::optional<ParsedResponse> readResponse(bool head = false, std::chrono::milliseconds timeout = 10s) {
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
    ParsedResponse out;
    auto& msg = parser.get();
    out.status = msg.result_int();
    for (const auto& f : msg) out.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = msg.body();
    return out;
  }

  // Reads until the server closes the connection; the bytes read on the way
  // (after those already buffered) are returned. No value on a timeout.
  std::optional<std::string> readUntilClosed(std::chrono::milliseconds timeout = 10s) {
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

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
  Counter calls;
  auto running = start([&](const Request& r, Response& w) {
    calls.add();
    w.body = "path=" + r.path;
  });
  RawClient c = client();
  ASSERT_TRUE(c.connected());
  // Three requests in one write, then one more on the same connection.
  ASSERT_TRUE(c.send(get("/a") + get("/b") + get("/c")));
  for (std::string want : {"/a", "/b", "/c"}) {
    auto res = c.readResponse();
    ASSERT_TRUE(res) << want;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "path=" + want);
    EXPECT_EQ(res->header("Content-Length"), std::to_string(res->body.size()));
    EXPECT_FALSE(res->hasField("Connection"));
  }
  ASSERT_TRUE(c.send(get("/d")));
  auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "path=/d");
  EXPECT_EQ(calls.value(), 4);
}

TEST_F(ServerTest, ConnectionCloseAndHttp10AreHonoured) {
  auto running = start([](const Request&, Response& w) { w.body = "x"; });
  {
    RawClient c = client();
    ASSERT_TRUE(c.send(get("/", "Connection: close\r\n")));
    auto res = c.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->header("Connection"), "close");
    EXPECT_TRUE(c.readUntilClosed());
  }
  {
    RawClient c = client();
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
    auto res = c.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "x");
    EXPECT_TRUE(c.readUntilClosed());
  }
  {
    RawClient c = client();
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto res = c.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->header("Connection"), "keep-alive");
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(c.readResponse());
  }
}

TEST_F(ServerTest, UnreadableRequestsAreRefusedAndClosed) {
  Counter calls;
  auto running = start([&](const Request&, Response&) { calls.add(); });
  std::string bigFields;  // 22 fields of 50,000 bytes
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
      {"asterisk", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 ", true},
      {"asterisk options", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 ", true},
      {"header block over 1 MiB", get("/", bigFields), "HTTP/1.1 431 ", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c = client();
    c.sendInBackground(std::make_shared<std::string>(tc.request + get("/after")));
    auto data = c.readUntilClosed();
    ASSERT_TRUE(data) << "connection not closed";
    EXPECT_EQ(data->rfind(tc.statusLine, 0), 0u) << *data;
    // One reply only: the request after the bad one is not served.
    EXPECT_EQ(data->find("HTTP/1.1", 1), std::string::npos) << *data;
    size_t end = data->find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(data->substr(end + 4).empty(), tc.emptyBody) << *data;
    if (tc.emptyBody) {
      EXPECT_NE(data->find("Content-Length: 0\r\n"), std::string::npos) << *data;
    }
  }
  EXPECT_EQ(calls.value(), 0);
}

TEST_F(ServerTest, HeaderBlockJustUnderTheLimitIsServed) {
  auto running = start([](const Request& r, Response& w) { w.body = std::to_string(r.headers.fields().size()); });
  RawClient c = client();
  // 20 fields of 50,000 bytes: 1,000,000 bytes in all, under 1 MiB.
  std::string extra;
  for (int i = 0; i < 20; ++i) extra += format("X-Big-%d: %s\r\n", i, std::string(50000 - 12, 'b'));
  c.sendInBackground(std::make_shared<std::string>(get("/", extra)));
  auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "21");  // with Host
}

TEST_F(ServerTest, RequestFieldsAsHandlersSeeThem) {
  std::mutex mu;
  Request seen;
  auto running = start([&](const Request& r, Response&) {
    std::lock_guard lock(mu);
    seen = r;
  });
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
    RawClient c = client();
    ASSERT_TRUE(c.send(tc.request));
    ASSERT_TRUE(c.readResponse());
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, tc.method);
    EXPECT_EQ(seen.target, tc.target);
    EXPECT_EQ(seen.path, tc.path);
    EXPECT_EQ(seen.rawQuery, tc.rawQuery);
    EXPECT_EQ(seen.host, tc.host);
  }
}

TEST_F(ServerTest, ResponseHeadersAndLengths) {
  auto running = start([](const Request& r, Response& w) {
    if (r.path == "/shared") {
      w.sharedBody = std::make_shared<const std::string>("shared bytes");
      w.body = "ignored";
      return;
    }
    if (r.path == "/nocontent") {
      w.status = 204;
      return;
    }
    w.status = 201;
    w.headers.set("x-quillfen-cache", "hit");
    w.headers.set("Content-Length", "999");  // wrong on purpose: the server's count wins
    w.headers.set("X-Split", "a\r\nInjected: yes");
    w.body = "hello";
  });
  RawClient c = client();
  ASSERT_TRUE(c.send(get("/") + get("/shared") + get("/nocontent") + get("/", "Connection: close\r\n")));
  auto first = c.readResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(first->header("Content-Length"), "5");
  ASSERT_FALSE(first->fields.empty());
  bool canonical = false;
  for (const auto& [name, value] : first->fields) canonical |= name == "X-Quillfen-Cache" && value == "hit";
  EXPECT_TRUE(canonical);
  EXPECT_FALSE(first->hasField("Injected"));
  EXPECT_FALSE(first->header("Date").empty());

  auto shared = c.readResponse();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->body, "shared bytes");

  auto empty = c.readResponse();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_FALSE(empty->hasField("Content-Length"));

  auto data = c.readUntilClosed();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << *data;
  EXPECT_NE(data->find("\r\nX-Quillfen-Cache: hit\r\n"), std::string::npos) << *data;
  EXPECT_NE(data->find("\r\nX-Split: a  Injected: yes\r\n"), std::string::npos) << *data;
}

TEST_F(ServerTest, BodiesSentFromTheKernelGoOutWholeAndInOrder) {
  auto big = std::make_shared<const std::string>(std::string(1 << 20, 'k') + "end");
  auto sendable = SendableBytes::copyOf(*big);  // none on platforms without it: written as usual
  auto running = start([&](const Request& r, Response& w) {
    if (r.path == "/small") {
      w.body = "small";
      return;
    }
    w.headers.set("Content-Type", "text/javascript");
    if (r.method != "HEAD") {
      w.sharedBody = big;
      w.sendableBody = sendable;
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

  // A client that leaves in the middle of such a body ends only its own
  // connection.
  {
    RawClient gone = client();
    ASSERT_TRUE(gone.send(get("/big")));
    gone.close();
  }
  RawClient after = client();
  ASSERT_TRUE(after.send(get("/small")));
  auto res = after.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "small");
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
  auto whole = slow.readResponse();
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->body == contents);

  // A client that leaves in the middle of such a body ends only its own
  // connection.
  {
    RawClient gone = client();
    ASSERT_TRUE(gone.send(get("/big")));
    gone.close();
  }
  RawClient after = client();
  ASSERT_TRUE(after.send(get("/quick")));
  auto later = after.readResponse();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body, "quick");
}

TEST_F(ServerTest, HeadSendsLengthButNoBody) {
  auto running = start([](const Request&, Response& w) {
    w.headers.set("Content-Type", "text/plain");
    w.body = "0123456789";
  });
  RawClient c = client();
  // The GET after the HEAD parses cleanly only if the HEAD reply had no body.
  ASSERT_TRUE(c.send("HEAD /f HTTP/1.1\r\nHost: a\r\n\r\n" + get("/f")));
  auto head = c.readResponse(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "10");
  EXPECT_EQ(head->body, "");
  auto body = c.readResponse();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->body, "0123456789");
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

asio::awaitable<void> answerWhenOpen(AsyncGate& proceed, const Request& r, Response& w,
                                     std::atomic<bool>& endedEarly) {
  co_await proceed.openedWithin(20s);
  if (r.ctx.done()) endedEarly = true;
  w.body = r.path;
}

TEST_F(ServerTest, ContextLivesWhileClientWaitsAndEndsAfterReply) {
  Counter entered;
  AsyncGate proceed;
  std::mutex mu;
  std::vector<Context> contexts;
  std::atomic<bool> endedEarly{false};
  auto running = start([&](const Request& r, Response& w) -> Handler::Later {
    {
      std::lock_guard lock(mu);
      contexts.push_back(r.ctx);
    }
    if (r.path == "/slow") {
      entered.add();
      return answerWhenOpen(proceed, r, w, endedEarly);
    }
    w.body = r.path;
    return std::nullopt;
  });
  RawClient c = client();
  ASSERT_TRUE(c.send(get("/slow")));
  ASSERT_TRUE(entered.waitFor(1));
  // A pipelined request arriving while the handler runs is kept, not taken
  // for the client going away.
  ASSERT_TRUE(c.send(get("/next")));
  proceed.open();
  auto a = c.readResponse();
  auto b = c.readResponse();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "/slow");
  EXPECT_EQ(b->body, "/next");
  EXPECT_FALSE(endedEarly);
  std::lock_guard lock(mu);
  ASSERT_EQ(contexts.size(), 2u);
  for (const Context& ctx : contexts) EXPECT_TRUE(ctx.waitFor(10s));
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

TEST_F(ServerTest, SmallBodiesAreDroppedAndTheConnectionKept) {
  std::mutex mu;
  std::vector<std::string> paths;
  auto running = start([&](const Request& r, Response& w) {
    std::lock_guard lock(mu);
    paths.push_back(r.method + " " + r.path);
    w.body = "ok";
  });
  RawClient c = client();
  std::string body(100 * 1000, 'z');
  std::string chunked = "5\r\nGET /\r\n0\r\n\r\n";
  c.sendInBackground(std::make_shared<std::string>(
      format("POST /one HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n%s", body.size(), body) +
      "POST /two HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + get("/three")));
  for (int i = 0; i < 3; ++i) {
    auto res = c.readResponse();
    ASSERT_TRUE(res) << i;
    EXPECT_FALSE(res->hasField("Connection"));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(paths, (std::vector<std::string>{"POST /one", "POST /two", "GET /three"}));
}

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

TEST_F(ServerTest, ExpectContinueBodyIsNeverAskedFor) {
  auto running = start([](const Request&, Response& w) { w.body = "no thanks"; });
  RawClient c = client();
  ASSERT_TRUE(c.send("PUT /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
  auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Connection"), "close");
}

TEST_F(ServerTest, SlowHeaderIsCutOffAfterTheTimeout) {
  HttpServerOptions options;
  options.readHeaderTimeout = 300ms;
  Counter calls;
  auto running = start([&](const Request&, Response&) { calls.add(); }, options);
  auto startTime = std::chrono::steady_clock::now();
  RawClient partial = client();
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost: a\r\n"));
  auto data = partial.readUntilClosed(10s);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "");
  EXPECT_GE(std::chrono::steady_clock::now() - startTime, 300ms);

  // An idle kept connection has no limit: it outlives the header timeout and
  // still takes its next request; the limit applies again once that
  // request's first bytes have come.
  RawClient idle = client();
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.readResponse());
  std::this_thread::sleep_for(3 * options.readHeaderTimeout);  // the idle time itself is what is tested
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.readResponse());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: a\r\n"));
  EXPECT_TRUE(idle.readUntilClosed(10s));
  EXPECT_EQ(calls.value(), 2);
}

asio::awaitable<void> throwLater() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom later");
}

TEST_F(ServerTest, HandlerThatThrowsDropsOnlyItsConnection) {
  auto running = start([](const Request& r, Response& w) -> Handler::Later {
    if (r.path == "/throw") throw std::runtime_error("boom");
    if (r.path == "/throw-later") return throwLater();
    w.body = "fine";
    return std::nullopt;
  });
  for (const char* path : {"/throw", "/throw-later"}) {
    RawClient bad = client();
    ASSERT_TRUE(bad.send(get(path)));
    auto data = bad.readUntilClosed();
    ASSERT_TRUE(data) << path;
    EXPECT_EQ(*data, "") << path;
  }
  RawClient good = client();
  ASSERT_TRUE(good.send(get("/")));
  auto res = good.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "fine");
}

TEST(ListenTest, ErrorsReadLikeGo) {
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
