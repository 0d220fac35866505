/*
 * Drives an HttpClient against a fake server and checks both ends of the exchange: the response or
 * error text the caller gets, and the requests and connections the server recorded. The usual path
 * is to register routes on the fixture's `up`, fetch through its `get`, then compare; tests that
 * need another timeout or redirect limit replace the fixture's client first. Answers that must
 * stall wait on a Gate that nobody opens, so the client alone can end those exchanges. Error texts
 * are compared in full, so a change of wording in the client has to be made here too.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/format.h"
#include "support/compressed_body.h"
#include "support/fake_upstream.h"
#include "support/scoped_env.h"

namespace pw {
namespace {

using test::FakeRequest;
using test::FakeResponse;
using test::FakeUpstream;
using test::ScopedEnv;
using namespace std::chrono_literals;

// Asking for identity keeps bodies comparable byte for byte with what the route was given. The
// decoding tests pass compressedHeaders() instead.
const std::vector<std::pair<std::string, std::string>> kClientHeaders = {
    {"User-Agent", "quillfen-pagewick/test"},
    {"Accept-Encoding", "identity"},
};

// gtest builds a new fixture for each test, so routes, request counts and pooled connections start
// from nothing, and exact counts such as totalRequests() hold.
class HttpClientTest : public ::testing::Test {
 protected:
  // Blocks until the exchange ends. The default limit of 1 MiB is far above the small bodies here;
  // tests of the limit pass their own.
  HttpResponse get(const std::string& path, size_t limit = 1 << 20, const Context& ctx = Context()) {
    return client->get(ctx, up.url() + path, kClientHeaders, limit);
  }
  // The URL as it stands in error texts, quotes included: a failed fetch of /x reads Get "<server
  // url>/x": followed by the reason.
  std::string quotedUrl(const std::string& path) { return "\"" + up.url() + path + "\""; }

  // Declared before the client, which needs no server to be built but is destroyed first, while
  // the server still exists.
  FakeUpstream up;
  // The two values are the timeout for an exchange and the number of redirects followed.
  // Elapsed-time checks of 5s elsewhere rely on this timeout being longer.
  std::unique_ptr<HttpClient> client = newHttpClient(HttpClientOptions{10s, 10});
};

// Tests that run the client on several threads; the sanitizer run picks
// them by name.
class HttpClientConcurrencyTest : public HttpClientTest {};

// A status such as 404 or 500 is a response, not a failure: err stays empty and the body is handed
// over like that of a 200.
TEST_F(HttpClientTest, ReturnsStatusBodyAndFirstContentTypeForEveryStatus) {
  struct Case {
    std::string path;
    FakeResponse response;
    int status;
    std::string body, contentType;
  };
  // A route that names no contentType is sent as text/plain; charset=utf-8, hence that value for
  // /fail, while nullopt leaves the header out and the client reports "". For /two the header list
  // adds a second Content-Type, c/d, and a/b must win because it comes first.
  const Case cases[] = {
      {"/ok", {.status = 200, .body = "hello", .contentType = "text/html"}, 200, "hello", "text/html"},
      {"/missing", {.status = 404, .body = "<h1>nf</h1>", .contentType = "text/html; charset=utf-8"},
       404, "<h1>nf</h1>", "text/html; charset=utf-8"},
      {"/fail", {.status = 500, .body = "boom"}, 500, "boom", "text/plain; charset=utf-8"},
      {"/bare", {.status = 200, .body = "raw", .contentType = std::nullopt}, 200, "raw", ""},
      {"/two", {.status = 200, .body = "x", .contentType = "a/b", .headers = {{"Content-Type", "c/d"}}}, 200, "x", "a/b"},
      {"/empty", {.status = 204, .contentType = std::nullopt}, 204, "", ""},
      {"/pieces", {.body = "abcdefghij", .chunked = true, .pieceSize = 3}, 200, "abcdefghij", "text/plain; charset=utf-8"},
      // Only the followed redirect statuses are followed; another 3xx, or one
      // without a Location, is the response.
      {"/choices", {.status = 300, .body = "pick", .headers = {{"Location", "/ok"}}}, 300, "pick", "text/plain; charset=utf-8"},
      {"/nowhere", {.status = 302, .body = "stay", .contentType = std::nullopt}, 302, "stay", ""},
  };
  for (const auto& c : cases) up.route(c.path, c.response);
  for (const auto& c : cases) {
    HttpResponse r = get(c.path);
    EXPECT_FALSE(r.err) << c.path << ": " << r.err.text();
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.contentType, c.contentType) << c.path;
  }
}

// The validators that a later request hands back to be answered 304: the
// final response's first values, also of a 304 that announces its
// representation's length without a body.
TEST_F(HttpClientTest, ReturnsTheFinalResponsesValidators) {
  struct Case {
    std::string path;
    FakeResponse response;
    int status;
    std::string etag, lastModified, date;
  };
  const std::string modified = "Wed, 21 Oct 2026 07:28:00 GMT";
  const std::string now = "Wed, 21 Oct 2026 07:28:05 GMT";
  // /both repeats ETag and Date, and the first of each must be kept: "v1" and `now`, not "v2" and
  // x. /weak sends its header name in lower case, so the lookup has to ignore case. /same
  // announces 1234 bytes that never come; a client that waited for them would not finish the 304.
  // /moved must report the validators of /both, where the redirect ends.
  const Case cases[] = {
      {"/both",
       {.body = "b",
        .headers = {{"ETag", "\"v1\""}, {"Last-Modified", modified}, {"Date", now}, {"ETag", "\"v2\""}, {"Date", "x"}}},
       200, "\"v1\"", modified, now},
      {"/weak", {.body = "w", .headers = {{"etag", "W/\"x\""}}}, 200, "W/\"x\"", "", ""},
      {"/none", {.body = "n"}, 200, "", "", ""},
      {"/same",
       {.status = 304, .contentType = std::nullopt, .headers = {{"ETag", "\"v1\""}, {"Content-Length", "1234"}}},
       304, "\"v1\"", "", ""},
      {"/moved", FakeResponse::redirectTo("/both"), 200, "\"v1\"", modified, now},
  };
  for (const auto& c : cases) up.route(c.path, c.response);
  for (const auto& c : cases) {
    // The same If-None-Match goes to each path; the status comes from the route, not from a
    // comparison of tags by the server.
    HttpResponse r = client->get(Context(), up.url() + c.path, {{"If-None-Match", "\"v1\""}}, 1 << 20);
    EXPECT_FALSE(r.err) << c.path << ": " << r.err.text();
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.etag, c.etag) << c.path;
    EXPECT_EQ(r.lastModified, c.lastModified) << c.path;
    EXPECT_EQ(r.date, c.date) << c.path;
  }
  EXPECT_EQ(up.requests("/same").at(0).header("If-None-Match"), "\"v1\"");
  // The connection that carried the 304 serves the next request.
  EXPECT_EQ(get("/none").body, "n");
}

// The path is fetched twice because the cookie set by the first answer could only show up in the
// second request. The missing Accept shows that the client adds no such header of its own.
TEST_F(HttpClientTest, SendsTheCallersHeadersAndKeepsNoCookies) {
  up.route("/a", FakeResponse{.body = "a", .headers = {{"Set-Cookie", "session=1; Path=/"}}});
  ASSERT_FALSE(get("/a").err);
  ASSERT_FALSE(get("/a").err);
  auto reqs = up.requests("/a");
  ASSERT_EQ(reqs.size(), 2u);
  for (const FakeRequest& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("User-Agent"), "quillfen-pagewick/test");
    EXPECT_EQ(r.header("Accept-Encoding"), "identity");
    EXPECT_FALSE(r.hasHeader("Accept"));
    EXPECT_FALSE(r.hasHeader("Cookie"));
  }
}

// The server compresses although identity was asked for, and the client must not undo that. The
// array holds zero bytes, so the string is built with its length, 36; without it the text would
// end at the first zero.
TEST_F(HttpClientTest, ReturnsAnEncodedBodyExactlyAsSent) {
  // gzip of "hello, identity\n": a client that decompressed would return that text.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\xc8\x4c\x49\xcd\x2b\xc9\x2c\xa9\xe4"
      "\x02\x00\x90\xb3\x91\x34\x10\x00\x00\x00",
      36);
  up.route("/app.js", FakeResponse{.body = gz, .contentType = "application/javascript",
                                   .headers = {{"Content-Encoding", "gzip"}}});
  HttpResponse r = get("/app.js");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.body, gz);
  EXPECT_EQ(r.contentType, "application/javascript");
  EXPECT_EQ(up.requests("/app.js").at(0).header("Accept-Encoding"), "identity");
}

// The request headers of a request that asks for a compressed body.
HttpHeaders compressedHeaders() { return {{"User-Agent", "quillfen-pagewick/test"}, {"Accept-Encoding", std::string(acceptedEncodings())}}; }

// Each case routes /app.js again with its own answer, so the requests gathered there at the end
// cover the whole table.
TEST_F(HttpClientTest, DecodesTheEncodingsItAskedFor) {
  if (acceptedEncodings() == "identity") GTEST_SKIP() << "this platform's client decodes nothing";
  struct Case {
    const char* encoding;  // the Content-Encoding sent; "" for none
    std::string body, decoded;
  };
  // The binary bodies carry explicit lengths because they contain zero bytes. The long one decodes
  // to 70003 bytes, and its closing "end" shows that the tail of a larger body is not lost.
  std::vector<Case> cases = {
      {"gzip",
       std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c\xe0\x02\x00"
                   "\x86\x1f\x82\xa4\x0c\x00\x00\x00",
                   32),
       "hello, gzip\n"},
      {"gzip", test::gzipStored(std::string(70000, 'q') + "end"), std::string(70000, 'q') + "end"},
      {"deflate",
       std::string("\x78\xda\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\x49\x4d\xcb\x49\x2c\x49\xe5\x02\x00\x2b\xed\x05\x40", 23),
       "hello, deflate\n"},
      {"", "sent as it is\n", "sent as it is\n"},  // a server may always answer uncompressed
  };
  // Brotli is tried only where the client itself announces it, since the server may not send an
  // encoding that was not asked for here.
  if (acceptedEncodings().find("br") != std::string_view::npos) {
    cases.push_back({"br", std::string("\x8b\x06\x80hello, brotli\n\x03", 18), "hello, brotli\n"});
  }
  for (const auto& c : cases) {
    FakeResponse answer{.body = c.body, .contentType = "application/javascript"};
    // For the uncompressed case the header is left out altogether, rather than sent with an empty
    // value.
    if (*c.encoding) answer.headers = {{"Content-Encoding", c.encoding}};
    up.route("/app.js", answer);
    HttpResponse r = client->get(Context(), up.url() + "/app.js", compressedHeaders(), 1 << 20);
    ASSERT_FALSE(r.err) << c.encoding << ": " << r.err.text();
    EXPECT_EQ(r.body, c.decoded) << c.encoding;
    EXPECT_EQ(r.contentType, "application/javascript");
  }
  for (const FakeRequest& req : up.requests("/app.js")) EXPECT_EQ(req.header("Accept-Encoding"), acceptedEncodings());
}

// A client without a decoder (Wine's WinHTTP) turns a request for a
// compressed body into one for the body as stored, and hands on what comes.
TEST_F(HttpClientTest, WithoutADecoderItAsksForTheBodyAsStored) {
  // The reverse of the condition in DecodesTheEncodingsItAskedFor, so on a given platform one of
  // the two tests runs and the other is skipped.
  if (acceptedEncodings() != "identity") GTEST_SKIP() << "this platform's client decodes " << acceptedEncodings();
  const std::string gz = test::gzipStored("as stored");
  up.route("/app.js", FakeResponse{.body = gz, .headers = {{"Content-Encoding", "gzip"}}});
  // The caller asks for gzip here, yet the server must see identity: the client has to rewrite the
  // header, or it would invite a body it cannot decode.
  HttpResponse r = client->get(Context(), up.url() + "/app.js",
                               {{"User-Agent", "quillfen-pagewick/test"}, {"Accept-Encoding", "gzip, deflate"}}, 1 << 20);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.body, gz);
  EXPECT_EQ(up.requests("/app.js").at(0).header("Accept-Encoding"), "identity");
}

TEST_F(HttpClientTest, TheBodyLimitCountsDecodedBytesAndStopsTheDecoder) {
  if (acceptedEncodings() == "identity") GTEST_SKIP() << "this platform's client decodes nothing";
  struct Case {
    uint64_t inflated;
    size_t limit;
    bool chunked;
  };
  // The first three cases stand one below, at and one above the limit's edge; the chunked ones
  // repeat it without an announced length. Reaching the limit is not an error, so 1000 bytes with
  // a limit of 999 give 999 bytes and an empty err.
  const Case cases[] = {
      {1000, 999, false}, {1000, 1000, false}, {1000, 1001, false}, {1000, 1000, true},
      // 16 MiB from about 100 KiB on the wire, read up to 1 MiB.
      {16u << 20, 1u << 20, false}, {16u << 20, 1u << 20, true},
  };
  for (const auto& c : cases) {
    const std::string bomb = test::gzipOfZeros(c.inflated);
    up.route("/bomb.js", FakeResponse{.body = bomb, .headers = {{"Content-Encoding", "gzip"}}, .chunked = c.chunked,
                                      .pieceSize = c.chunked ? 4096u : 0u});
    HttpResponse r = client->get(Context(), up.url() + "/bomb.js", compressedHeaders(), c.limit);
    // The smaller of the two sizes: 1000 with limit 1001 gives 1000, 16 MiB with limit 1 MiB gives
    // 1048576. The minimum is taken in 64 bits before narrowing to size_t.
    const auto want = static_cast<size_t>(std::min<uint64_t>(c.inflated, c.limit));
    ASSERT_FALSE(r.err) << c.inflated << "/" << c.limit << ": " << r.err.text();
    EXPECT_EQ(r.body.size(), want) << c.inflated << "/" << c.limit;
    // Checks memory, not just length: a buffer that grew by doubling could pass the limit while
    // its size stayed within it. Small limits get a floor, so with limit 1000 a capacity up to
    // 4096 is accepted, while with 1 MiB it may be 1 MiB at the most.
    EXPECT_LE(r.body.capacity(), std::max<size_t>(c.limit, 4096)) << "the body grows no further than its limit";
    EXPECT_EQ(r.body.find_first_not_of('\0'), std::string::npos);
  }
}

TEST_F(HttpClientTest, ReadsAtMostTheBodyLimit) {
  struct Case {
    size_t size, limit;
    bool chunked;
    size_t want;
  };
  const size_t kReal = 33554433;  // the upstream fetch's limit: 32 MiB and one byte
  // A body longer than its limit is cut without an error, so a caller that must tell "exactly
  // full" from "too long" has to ask for one byte more than it accepts. A limit of 0 gives an
  // empty body and still the status.
  const Case cases[] = {
      {999, 1000, false, 999},   {1000, 1000, false, 1000}, {1001, 1000, false, 1000},
      {1000, 1000, true, 1000},  {1001, 1000, true, 1000},  {50000, 1000, true, 1000},
      {10, 0, false, 0},         {kReal + 1, kReal, false, kReal},
  };
  for (const auto& c : cases) {
    std::string body(c.size, 'x');
    // Marks the start of each 4096-byte block with the next letter: offset 0 gets a, 4096 gets b,
    // and so on, starting over after 26 blocks. A block lost or read twice then changes the
    // content, which a run of x alone would hide.
    for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
    up.route("/big", FakeResponse{.body = body, .chunked = c.chunked, .pieceSize = c.chunked ? 700u : 0u});
    HttpResponse r = get("/big", c.limit);
    ASSERT_FALSE(r.err) << c.size << "/" << c.limit << ": " << r.err.text();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), c.want) << c.size << "/" << c.limit;
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print bodies of up to 32
    // MiB.
    EXPECT_TRUE(r.body == body.substr(0, c.want)) << c.size << "/" << c.limit;
  }
}

TEST_F(HttpClientTest, StopsReadingOnceTheLimitIsReached) {
  // The rest of the body is held back for good: a client that waited for it
  // would run into its timeout.
  for (size_t sentBeforeStall : {1000u, 1500u}) {
    // With 1000 bytes sent the client holds exactly its limit and must not wait for one more byte
    // to see whether the body goes on; with 1500 it has a surplus to leave aside.
    auto never = std::make_shared<Gate>();
    up.route("/huge", FakeResponse{.body = std::string(4000, 'y'), .pauseAt = sentBeforeStall, .resume = never});
    auto start = Clock::now();
    HttpResponse r = get("/huge", 1000);
    ASSERT_FALSE(r.err) << sentBeforeStall << ": " << r.err.text();
    EXPECT_EQ(r.body, std::string(1000, 'y'));
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

// Routes /r0 .. /r<hops-1> redirecting in turn to /r<hops>, which answers "end".
// The Location is absolute, rooted or relative, in rotation.
void redirectChain(FakeUpstream& up, int hops, int status = 302) {
  // For hop 0 the Location is the full URL of r1, for hop 1 it is /r2, for hop 2 just r3, and hop
  // 3 starts over. Tests that check the text of a refused redirect depend on this order.
  for (int i = 0; i < hops; ++i) {
    std::string next = "r" + std::to_string(i + 1);
    std::string location = i % 3 == 0 ? up.url() + "/" + next : i % 3 == 1 ? "/" + next : next;
    up.redirect("/r" + std::to_string(i), location, status);
  }
  up.route("/r" + std::to_string(hops), FakeResponse{.body = "end", .contentType = "text/end"});
}

// r0 to r9 redirect and r10 answers, so ten redirects make eleven requests. That is why the loop
// below runs up to and including 10, and each path must have been asked for exactly once.
TEST_F(HttpClientTest, FollowsTenRedirectsCarryingTheHeaders) {
  redirectChain(up, 10);
  HttpResponse r = get("/r0");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "end");
  EXPECT_EQ(r.contentType, "text/end");
  for (int i = 0; i <= 10; ++i) {
    auto reqs = up.requests("/r" + std::to_string(i));
    ASSERT_EQ(reqs.size(), 1u) << i;
    EXPECT_EQ(reqs[0].header("User-Agent"), "quillfen-pagewick/test") << i;
    EXPECT_EQ(reqs[0].header("Accept-Encoding"), "identity") << i;
  }
}

// The two routes are set anew for each status, and the body carries the status, so an answer left
// from the round before would be noticed.
TEST_F(HttpClientTest, FollowsEveryRedirectStatus) {
  for (int status : {301, 302, 303, 307, 308}) {
    up.redirect("/from", "/to", status);
    up.route("/to", FakeResponse{.body = std::to_string(status)});
    HttpResponse r = get("/from");
    ASSERT_FALSE(r.err) << status << ": " << r.err.text();
    EXPECT_EQ(r.status, 200) << status;
    EXPECT_EQ(r.body, std::to_string(status));
  }
}

// r10 is still requested, and its redirect is the one too many; as 10 % 3 is 1, its Location is
// the rooted /r11. The 302 already received is not reported: status stays 0.
TEST_F(HttpClientTest, TheEleventhRedirectIsAnError) {
  redirectChain(up, 11);
  HttpResponse r = get("/r0");
  // The error names the Location as the server wrote it.
  EXPECT_EQ(r.err.text(), "Get \"/r11\": stopped after 10 redirects");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(up.count("/r10"), 1u);
  EXPECT_EQ(up.count("/r11"), 0u);
}

// From r1 there are two redirects, which the limit of 2 allows; from r0 there are three. The
// refused one is sent by r2, whose Location is relative, so the error says r3 without a slash.
TEST_F(HttpClientTest, TheRedirectLimitIsTheClients) {
  client = newHttpClient(HttpClientOptions{10s, 2});
  redirectChain(up, 3);
  EXPECT_EQ(get("/r1").body, "end");
  EXPECT_EQ(get("/r0").err.text(), "Get \"r3\": stopped after 2 redirects");
}

// The context is cancelled before the call, and the server's count of zero shows that the client
// checks it before it sends a request.
TEST_F(HttpClientTest, AContextThatHasEndedSendsNothing) {
  up.route("/x", FakeResponse{.body = "x"});
  ScopedContext ctx = withCancel(Context());
  ctx.cancel();
  HttpResponse r = get("/x", 100, ctx);
  EXPECT_TRUE(r.err.is(errCanceled)) << r.err.text();
  EXPECT_EQ(r.err.text(), "Get " + quotedUrl("/x") + ": context canceled");
  EXPECT_EQ(up.totalRequests(), 0u);
}

TEST_F(HttpClientConcurrencyTest, CancellingInterruptsTheExchangeAtOnce) {
  // Before the headers there is no status; during the body the response's
  // status comes with the error.
  constexpr size_t kFirstPart = 8u << 20;
  struct Case {
    bool duringBody;
    int status;
  };
  // `paused` tells the test that the server has reached the stall, `never` keeps it there.
  // Cancelling before that point would test an exchange that had hardly begun.
  for (const Case c : {Case{false, 0}, Case{true, 200}}) {
    auto paused = std::make_shared<Gate>();
    auto never = std::make_shared<Gate>();
    const std::string path = c.duringBody ? "/slow-body" : "/slow-headers";
    if (c.duringBody) {
      // The server's write of the first part ends only once the client has
      // read most of it (its send buffer is small and an unread receive
      // buffer stays far below 8 MiB), so the client has the headers by then.
      up.route(path, FakeResponse{.body = std::string(kFirstPart + 100, 'z'), .sendBuffer = 16 << 10,
                                     .pauseAt = kFirstPart, .paused = paused, .resume = never});
    } else {
      up.route(path, FakeResponse{.body = "late", .hold = never});
    }
    ScopedContext ctx = withCancel(Context());
    HttpResponse r;
    // get blocks, so it runs on its own thread while this one cancels. The limit of 64 MiB lies
    // above the 8 MiB body; a smaller one could end the read normally before the cancel. `r` may
    // be read only after the join.
    std::thread t([&] { r = get(path, 64u << 20, ctx); });
    // The result is kept and asserted after the join: a failing ASSERT returns from the test at
    // once, and destroying a thread that is still joinable terminates the program.
    const bool reached = c.duringBody ? paused->waitFor(10s) : up.waitForRequests(path, 1, 10s);
    auto cancelled = Clock::now();
    ctx.cancel();
    t.join();
    ASSERT_TRUE(reached) << path;
    // Shorter than the client's own 10s timeout, so an exchange that ended only by timing out
    // would fail here.
    EXPECT_LT(Clock::now() - cancelled, 5s);
    EXPECT_TRUE(r.err.is(errCanceled)) << r.err.text();
    EXPECT_EQ(r.err.text(), "Get " + quotedUrl(path) + ": context canceled");
    EXPECT_EQ(r.status, c.status) << "during body: " << c.duringBody;
    // Several MiB may have arrived by now; a body cut short by an error is dropped, not handed
    // over in part.
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.contentType, "");
  }
}

TEST_F(HttpClientTest, TheTimeoutBoundsTheWholeExchange) {
  client = newHttpClient(HttpClientOptions{300ms, 10});
  struct Case {
    std::string path;
    int status;
    std::string reason;
  };
  auto never = std::make_shared<Gate>();
  up.route("/headers", FakeResponse{.body = "late", .hold = never});
  up.route("/body", FakeResponse{.body = "0123456789", .pauseAt = 5, .resume = never});
  up.redirect("/hop", "/headers");
  // The wording depends on the phase in which time ran out. /body stalls after 5 of its 10 bytes,
  // so its headers are in and the 200 is kept; the other two never get final headers and report 0.
  const Case cases[] = {
      {"/headers", 0, "context deadline exceeded (Client.Timeout exceeded while awaiting headers)（超过时限）"},
      {"/body", 200, "context deadline exceeded (Client.Timeout or context cancellation while reading body)（超过时限）"},
      {"/hop", 0, "context deadline exceeded (Client.Timeout exceeded while awaiting headers)（超过时限）"},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    HttpResponse r = get(c.path);
    auto took = Clock::now() - start;
    // After a redirect the error names the URL being waited for, so /hop shows up as /headers.
    std::string shown = c.path == "/hop" ? "/headers" : c.path;
    EXPECT_EQ(r.err.text(), "Get " + quotedUrl(shown) + ": " + c.reason);
    EXPECT_TRUE(r.err.is(errDeadlineExceeded));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, "");
    // The lower bound shows that the stall lasted until the 300ms timeout and did not fail early;
    // 50ms are left for imprecise timers.
    EXPECT_GE(took, 250ms) << c.path;
    EXPECT_LT(took, 5s) << c.path;
  }
}

// Taken literally, a limit of 0ms would have expired before the first byte; the request must
// succeed instead.
TEST_F(HttpClientTest, ATimeoutOfZeroMeansNoLimit) {
  client = newHttpClient(HttpClientOptions{0ms, 10});
  up.route("/x", FakeResponse{.body = "x"});
  HttpResponse r = get("/x");
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.body, "x");
}

// The context's 200ms end long before the client's 10s. The text then lacks the "Client.Timeout"
// part, which tells the caller whose limit was hit, though both cases match errDeadlineExceeded.
TEST_F(HttpClientTest, TheContextsDeadlineEndsTheExchange) {
  auto never = std::make_shared<Gate>();
  up.route("/held", FakeResponse{.body = "late", .hold = never});
  ScopedContext ctx = withTimeout(Context(), 200ms);
  auto start = Clock::now();
  HttpResponse r = get("/held", 100, ctx);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(r.err.is(errDeadlineExceeded)) << r.err.text();
  EXPECT_EQ(r.err.text(), "Get " + quotedUrl("/held") + ": context deadline exceeded（超过时限）");
  EXPECT_EQ(r.status, 0);
}

// The server announces 1000 bytes and hangs up after 400. The status was already known and is
// kept; the 400 bytes and the content type are not returned.
TEST_F(HttpClientTest, ALostConnectionMidBodyKeepsTheStatus) {
  up.route("/cut", FakeResponse{.body = std::string(1000, 'c'), .dropAt = 400});
  HttpResponse r = get("/cut");
  EXPECT_EQ(r.err.text(), "Get " + quotedUrl("/cut") + ": unexpected EOF");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.contentType, "");
}

TEST(HttpClientErrorsTest, ConnectionRefused) {
  // A port that was just listened on and closed again.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back before the acceptor is closed.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string hostPort = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  acceptor.close();
  auto client = newHttpClient(HttpClientOptions{});
  HttpResponse r = client->get(Context(), "http://" + hostPort + "/x", kClientHeaders, 100);
  EXPECT_EQ(r.err.text(),
            "Get \"http://" + hostPort + "/x\": dial tcp " + hostPort + ": connect: connection refused（连接被拒绝）");
  EXPECT_EQ(r.status, 0);
}

TEST(HttpClientErrorsTest, UrlsThatCannotBeRequested) {
  struct Case {
    std::string url, want;
  };
  // Without a scheme the quoted scheme is empty; http: without the two slashes has a scheme but no
  // host. The bad escape already fails while the URL is parsed, so that text starts with "parse"
  // instead of "Get".
  const Case cases[] = {
      {"ftp://127.0.0.1/x", R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"127.0.0.1/x", R"(Get "127.0.0.1/x": unsupported protocol scheme "")"},
      {"http:///x", R"(Get "http:///x": http: no Host in request URL)"},
      {"http:127.0.0.1/x", R"(Get "http:127.0.0.1/x": http: no Host in request URL)"},
      {"http://127.0.0.1:1/%zz", R"(parse "http://127.0.0.1:1/%zz": invalid URL escape "%zz")"},
  };
  auto client = newHttpClient(HttpClientOptions{});
  for (const auto& c : cases) {
    HttpResponse r = client->get(Context(), c.url, kClientHeaders, 100);
    EXPECT_EQ(r.err.text(), c.want);
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(HttpClientTest, EscapesThePathOnlyWhereNeeded) {
  // Routes match the target as sent, not its decoded form: %281%29 and (1) mean the same path, yet
  // the first misses this route and gets the 404.
  up.route("/a%20b/(1).js", FakeResponse{.body = "ok"});
  EXPECT_EQ(get("/a b/(1).js").status, 404);  // escaped whole: "(" and ")" too
  EXPECT_EQ(up.requests().back().target, "/a%20b/%281%29.js");
  // This path is already validly escaped, so it goes out unchanged and its parentheses stay as
  // written.
  EXPECT_EQ(get("/a%20b/(1).js").body, "ok");
  EXPECT_EQ(up.requests().back().target, "/a%20b/(1).js");
}

TEST_F(HttpClientTest, ReusesConnectionsAcrossCalls) {
  up.route("/a", FakeResponse{.body = "a"});
  up.route("/gone", FakeResponse{.status = 404, .body = "no"});
  // The calls run one after another, so a single connection can carry all four. Error statuses are
  // mixed in, as is a path with no route, because those answers must leave the connection usable
  // too.
  for (const char* path : {"/a", "/gone", "/a", "/missing-route"}) ASSERT_FALSE(get(path).err);
  EXPECT_EQ(up.totalRequests(), 4u);
  EXPECT_EQ(up.connections(), 1u);
}

TEST_F(HttpClientConcurrencyTest, ServesManyCallersAtOnce) {
  constexpr int kThreads = 8, kEach = 20;
  // Each request has its own path and body, so an answer delivered to the wrong caller is seen as
  // a wrong body.
  for (int i = 0; i < kThreads * kEach; ++i) {
    up.route("/f" + std::to_string(i), FakeResponse{.body = "body " + std::to_string(i)});
  }
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no lock is needed.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        // Gives each thread its own run of 20 numbers: thread 2 at k = 3 asks for /f43.
        int i = t * kEach + k;
        HttpResponse r = get("/f" + std::to_string(i));
        if (r.err || r.status != 200 || r.body != "body " + std::to_string(i)) {
          failures[t] += format("%d: %d %q %v; ", i, r.status, r.body, r.err);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(up.totalRequests(), static_cast<size_t>(kThreads * kEach));
  // Allows up to two connections per thread, 16 for 160 requests, so the pool may overshoot a
  // little but must reuse connections under load.
  EXPECT_LE(up.connections(), static_cast<size_t>(kThreads) * 2);
}

TEST_F(HttpClientTest, UsesTheProxyOfTheEnvironmentButNotForLoopback) {
  // The fake server plays the proxy: it receives the absolute URL.
  ScopedEnv noProxy("NO_PROXY", ""), noProxyLower("no_proxy", "");
  {
    ScopedEnv proxy("HTTP_PROXY", up.url());
    // Built while HTTP_PROXY is set for this block; the fixture's client already existed by then,
    // so it cannot serve here.
    auto proxied = newHttpClient(HttpClientOptions{10s, 10});
    up.route("/wps/v.json", FakeResponse{.body = "via proxy"});
    // Names under .invalid are reserved and do not resolve, so an answer can only have come
    // through the proxy.
    HttpResponse r = proxied->get(Context(), "http://upstream.invalid/wps/v.json", kClientHeaders, 100);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.body, "via proxy");
    EXPECT_EQ(up.requests("/wps/v.json").at(0).target, "http://upstream.invalid/wps/v.json");
    EXPECT_EQ(up.requests("/wps/v.json").at(0).header("User-Agent"), "quillfen-pagewick/test");
  }
  {
    // A proxy that does not answer: loopback requests never go there.
    ScopedEnv proxy("HTTP_PROXY", "http://127.0.0.1:1");
    // A new client for the new setting. Had the request gone to the proxy it would have failed;
    // the bare path /local as the target shows that the server was asked directly.
    auto direct = newHttpClient(HttpClientOptions{10s, 10});
    up.route("/local", FakeResponse{.body = "direct"});
    HttpResponse r = direct->get(Context(), up.url() + "/local", kClientHeaders, 100);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.body, "direct");
    EXPECT_EQ(up.requests("/local").at(0).target, "/local");
  }
}

}  // namespace
}  // namespace pw
