// /__sync through the route table, with a real Shim against a fake upstream:
// every answer of the summary table, byte for byte where the bytes are fixed.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>

#include "server/handler_fixture.h"

namespace pw {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::bodyOf;
using test::FakeResponse;
using test::makeRequest;

// Each test sends a request for /__sync through the route table and compares the JSON answer with
// the outcome it has arranged. Outcomes are arranged from outside: by the routes of the fake
// upstream, by ShimTimings given to makeShim, by holding the sync turn, or by a Gate that keeps an
// upstream reply back. Refusals must leave the upstream's request count at zero, while checks that
// run must report the version change. The post() helper sends a request that passes the
// gatekeeping, so tests of refusals build their own.
class SyncHandlerTest : public test::HandlerFixture {
 protected:
  // Plain checks may follow each other at once; forced ones too.
  static ShimTimings noCooldowns() {
    // Needed where one test runs several checks in a row; otherwise the later ones could be
    // answered with 429.
    ShimTimings t;
    t.checkCooldown = std::chrono::nanoseconds(0);
    t.forceCooldown = std::chrono::nanoseconds(0);
    return t;
  }

  void serveVersion(const std::string& version) {
    up.route("/wps/version.json", FakeResponse{.body = R"({"version":")" + version + "\"}"});
    // The list names a single file, which is why the successful answers report "files":1.
    up.route("/wps/filelist.json", FakeResponse{.body = R"(["index.html"])"});
    up.route("/wps/index.html", FakeResponse{.body = "<p>" + version + "</p>", .contentType = "text/html"});
  }

  Response post(std::string_view target, std::string host = "localhost:58770") {
    Request r = makeRequest("POST", target, std::move(host));
    // Without this header the handler answers 403 before any check starts.
    r.headers.set("X-QuillFen-Shim", "1");
    return call(r);
  }

  // What the answers have in common whatever their outcome: they are JSON, must not be stored, and
  // give no other origin leave to read them.
  static void expectJsonAnswer(const Response& w, int status) {
    EXPECT_EQ(w.status, status);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
    EXPECT_FALSE(w.headers.has("Access-Control-Allow-Origin"));
  }

  // The body with its one varying member, "duration_ms", replaced by "D".
  static std::string withoutDuration(const std::string& body) {
    // Checks that ran take a varying time, so "duration_ms":37 becomes "duration_ms":D before the
    // comparison. Refusals carry a fixed 0 and are compared as they are.
    return std::regex_replace(body, std::regex(R"("duration_ms":\d+)"), R"("duration_ms":D)");
  }
};

TEST_F(SyncHandlerTest, OnlyPostIsAccepted) {
  // The lower-case "post" belongs here because HTTP methods are case-sensitive.
  for (const char* method : {"GET", "HEAD", "OPTIONS", "PUT", "post"}) {
    Request r = makeRequest(method, "/__sync?force=1");
    r.headers.set("X-QuillFen-Shim", "1");
    Response w = call(r);
    expectJsonAnswer(w, 405);
    EXPECT_EQ(w.headers.get("Allow"), "POST") << method;
    // The query asks for force=1, yet the answer says "force":false: a request refused for its
    // method does not have its query reported.
    EXPECT_EQ(bodyOf(w),
              R"({"ok":false,"status":"method_not_allowed","force":false,"duration_ms":0,"message":"只支持 POST"})"
              "\n")
        << method;
  }
  EXPECT_EQ(up.totalRequests(), 0u);
}

TEST_F(SyncHandlerTest, RefusedRequestsAreForbidden) {
  struct Case {
    const char* name;
    Request r;
    const char* message;
  };
  // A null pointer leaves the header out, which is a different case from sending it with a wrong
  // value.
  auto request = [](std::string host, const char* shimHeader, const char* origin) {
    Request r = makeRequest("POST", "/__sync?force=1", std::move(host));
    if (shimHeader) r.headers.set("X-QuillFen-Shim", shimHeader);
    if (origin) r.headers.set("Origin", origin);
    return r;
  };
  // Each case departs from an acceptable request in one point, so the message shows which check
  // refused it. The Origin "null" is the literal text a browser sends for an opaque origin, not a
  // missing header.
  const Case cases[] = {
      {"no header", request("localhost:58770", nullptr, nullptr), "缺少本地更新校验头"},
      {"foreign host", request("192.168.1.5:58770", "1", nullptr), "非本机请求"},
      {"null origin", request("127.0.0.1:58770", "1", "null"), "请求来源不合法"},
      {"foreign origin", request("[::1]:58770", "1", "http://127.0.0.2"), "请求来源不合法"},
  };
  for (const Case& c : cases) {
    Response w = call(c.r);
    expectJsonAnswer(w, 403);
    EXPECT_EQ(bodyOf(w), std::string(R"({"ok":false,"status":"forbidden","force":false,"duration_ms":0,"message":")") +
                             c.message + "\"}\n")
        << c.name;
  }
  EXPECT_EQ(up.totalRequests(), 0u);
}

TEST_F(SyncHandlerTest, BusyWhileAnotherCheckHoldsTheLock) {
  // The turn is held by this variable until the test ends, so both requests below find it taken.
  auto running = ShimTestAccess::control(*shim).tryTurn();
  ASSERT_TRUE(running);
  // Forcing does not get past a running check; the answer only repeats the flag. The header gives
  // the wait in seconds and the body in milliseconds, 2 and 2000.
  for (const auto& [target, force] : {std::pair{"/__sync", "false"}, std::pair{"/__sync?force=true", "true"}}) {
    Response w = post(target);
    expectJsonAnswer(w, 409);
    EXPECT_EQ(w.headers.get("Retry-After"), "2");
    EXPECT_EQ(bodyOf(w), std::string(R"({"ok":false,"status":"busy","force":)") + force +
                             R"(,"duration_ms":0,"retry_after_ms":2000,"message":"同步进行中"})" "\n");
  }
  EXPECT_EQ(up.totalRequests(), 0u);
}

TEST_F(SyncHandlerTest, CooldownAfterARecentCheck) {
  ShimTimings t;
  t.checkCooldown = seconds(60);
  // Replaces the fixture's Shim, since the timings are handed over when it is made.
  makeShim(up.url() + "/wps", t);
  serveVersion("1.0.0");
  // This check has to succeed first, as it is what starts the cooldown.
  expectJsonAnswer(post("/__sync"), 200);

  Response w = post("/__sync");
  expectJsonAnswer(w, 429);
  // A little of the minute has already passed, so perhaps 59998 ms remain, yet the header and the
  // message still say 60: the seconds are not cut down to 59.
  EXPECT_EQ(w.headers.get("Retry-After"), "60");
  std::smatch m;
  // The match results point into this string, so it must be a named variable that outlives them.
  // The line break inside the pattern stands for the newline that ends the body.
  std::string body = bodyOf(w);
  ASSERT_TRUE(std::regex_match(
      body, m,
      std::regex(R"(\{"ok":false,"status":"cooldown","force":false,"duration_ms":0,"retry_after_ms":(\d+),"message":"操作过于频繁，请 60 秒后重试"\}
)")))
      << body;
  long ms = std::stol(m[1]);
  EXPECT_GT(ms, 50000);
  EXPECT_LE(ms, 60000);
  // The first check made this one request; the refused one never reached the upstream.
  EXPECT_EQ(up.count("/wps/version.json"), 1u);
}

TEST_F(SyncHandlerTest, DeadlineGivesTimeoutEvenForAnUpstreamError) {
  ShimTimings t;
  // The upstream holds its reply back, so this short limit is what ends the check.
  t.manualTimeout = milliseconds(200);
  makeShim(up.url() + "/wps", t);
  auto hold = std::make_shared<Gate>();
  up.route("/wps/version.json", FakeResponse{.body = R"({"version":"1.0.0"})", .hold = hold});

  Response w = post("/__sync");
  // Opened only once the answer is in, so the upstream cannot reply before the deadline.
  hold->open();
  expectJsonAnswer(w, 504);
  EXPECT_FALSE(w.headers.has("Retry-After"));
  // The error itself is an upstream failure; the ended context decides.
  EXPECT_TRUE(bodyOf(w).starts_with(
      R"({"ok":false,"status":"timeout","force":false,"duration_ms":0,"message":"上游不可用: 拉取 version.json：)"))
      << bodyOf(w);
}

TEST_F(SyncHandlerTest, ClientGoneGivesTimeout) {
  serveVersion("1.0.0");
  Request r = makeRequest("POST", "/__sync?force=1");
  r.headers.set("X-QuillFen-Shim", "1");
  ScopedContext gone = withCancel(Context::background());
  // Cancelled before the call, so the outcome does not depend on timing.
  gone.cancel();
  r.ctx = gone;

  Response w = call(r);
  expectJsonAnswer(w, 504);
  // Unlike the refusals, this answer says "force":true, because the request passed the checks and
  // its query was read.
  EXPECT_TRUE(bodyOf(w).starts_with(R"({"ok":false,"status":"timeout","force":true,"duration_ms":0,"message":")"))
      << bodyOf(w);
}

TEST_F(SyncHandlerTest, UpstreamFailure) {
  // The upstream's 500 is passed on as a 502, and the message names the status but not the body
  // "oops".
  up.route("/wps/version.json", FakeResponse{.status = 500, .body = "oops"});
  Response w = post("/__sync");
  expectJsonAnswer(w, 502);
  EXPECT_EQ(bodyOf(w),
            R"({"ok":false,"status":"upstream_failed","force":false,"duration_ms":0,"message":"上游不可用: version.json 状态 500"})"
            "\n");
}

TEST_F(SyncHandlerTest, AmpersandInAMessageIsEscaped) {
  int closedPort;
  {
    // This upstream lives only long enough to yield a port number; after the block nothing listens
    // there and the connection fails.
    test::FakeUpstream gone;
    closedPort = gone.port();
  }
  // The ampersand is part of the upstream's address, which the error message quotes, and so it
  // reaches the JSON text.
  makeShim("http://127.0.0.1:" + std::to_string(closedPort) + "/a&b");
  Response w = post("/__sync");
  expectJsonAnswer(w, 502);
  std::string body = bodyOf(w);
  EXPECT_NE(body.find(R"(/a\u0026b/version.json)"), std::string::npos) << body;
  EXPECT_EQ(body.find('&'), std::string::npos) << body;
}

TEST_F(SyncHandlerTest, LocalFailureIsAnInternalError) {
  // A plain file in the directory's place makes storing a version fail even for a user whom file
  // permissions would not stop.
  test::writeAll(root.sub("versions"), "a file where the version directories belong");
  // The upstream works properly here, which leaves the local disk as the only cause of the
  // failure.
  serveVersion("1.0.0");
  Response w = post("/__sync");
  expectJsonAnswer(w, 500);
  EXPECT_TRUE(bodyOf(w).starts_with(R"({"ok":false,"status":"internal_error","force":false,"duration_ms":0,"message":")"))
      << bodyOf(w);
}

// The three checks build on each other: the first installs the version, the second finds it
// current, and the third downloads it again.
TEST_F(SyncHandlerTest, SuccessfulChecks) {
  makeShim(up.url() + "/wps", noCooldowns());
  serveVersion("2.0.0");

  Response first = post("/__sync");
  expectJsonAnswer(first, 200);
  // There is no "from_version", as no version was active before this check.
  EXPECT_EQ(withoutDuration(bodyOf(first)),
            R"({"ok":true,"status":"updated","version":"2.0.0","force":false,"files":1,"duration_ms":D,"message":"已更新到 2.0.0"})"
            "\n");

  // The value 0 counts as not forced. Nothing is downloaded, so "files" is absent.
  Response again = post("/__sync?force=0");
  expectJsonAnswer(again, 200);
  EXPECT_EQ(withoutDuration(bodyOf(again)),
            R"({"ok":true,"status":"up_to_date","from_version":"2.0.0","version":"2.0.0","force":false,"duration_ms":D,"message":"已是最新版本"})"
            "\n");

  // The value decodes to " TRUE " with a space on either side, and still counts as true: blanks
  // and letter case do not matter.
  Response forced = post("/__sync?force=%20TRUE%20", "127.0.0.1");
  expectJsonAnswer(forced, 200);
  EXPECT_EQ(withoutDuration(bodyOf(forced)),
            R"({"ok":true,"status":"re_downloaded","from_version":"2.0.0","version":"2.0.0","force":true,"files":1,"duration_ms":D,"message":"已重新下载 2.0.0"})"
            "\n");
  EXPECT_EQ(shim->active().first, "2.0.0");
}

// Adds nothing to the base fixture but a suite name of its own, by which a test filter can select
// it.
class ConcurrencySyncEndpoint : public SyncHandlerTest {};

TEST_F(ConcurrencySyncEndpoint, SecondPostIsBusyAndHealthShowsTheSync) {
  auto hold = std::make_shared<Gate>();
  up.route("/wps/version.json", FakeResponse{.body = R"({"version":"1.0.0"})", .hold = hold});
  up.route("/wps/filelist.json", FakeResponse{.body = "[]"});

  auto first = std::async(std::launch::async, [this] { return post("/__sync"); });
  // Once the upstream has the request, the first check surely holds the turn. Without this wait
  // the second request might take it and the roles would be swapped.
  ASSERT_TRUE(up.waitForRequests("/wps/version.json", 1));

  // The health document must be answered while the check is still waiting for the upstream.
  EXPECT_NE(bodyOf(call("GET", "/__health")).find(R"("syncing":true)"), std::string::npos);
  Response second = post("/__sync?force=1");
  expectJsonAnswer(second, 409);
  EXPECT_NE(bodyOf(second).find(R"("status":"busy","force":true)"), std::string::npos);

  // Until now the first check could not finish; opening the gate lets it run to its end.
  hold->open();
  ASSERT_EQ(first.wait_for(seconds(20)), std::future_status::ready);
  Response done = first.get();
  expectJsonAnswer(done, 200);
  // The file list was empty, so the version is installed without a "files" member. "force" is
  // false, so the refused second request left no mark on this check.
  EXPECT_EQ(withoutDuration(bodyOf(done)),
            R"({"ok":true,"status":"updated","version":"1.0.0","force":false,"duration_ms":D,"message":"已更新到 1.0.0"})"
            "\n");
  EXPECT_NE(bodyOf(call("GET", "/__health")).find(R"("syncing":false)"), std::string::npos);
}

}  // namespace
}  // namespace pw
