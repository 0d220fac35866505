// File serving: refusals, cache hits, upstream fills and relays, stores that
// are skipped or fail, and the bounded wait for the first version check.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cache/store.h"
#include "platform/fs.h"
#include "server/file_handler.h"
#include "server/handler_fixture.h"
#include "support/run_task.h"

namespace pw {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::bodyOf;
using test::FakeResponse;
using test::makeRequest;

class FileHandlerTest : public test::HandlerFixture {
 protected:
  // Puts a file into the active content directory as a fill would.
  void seed(const std::string& p, const std::string& body, const std::string& ctype) {
    ASSERT_FALSE(storeTo(activeDir(), p, body, ctype));
  }
  bool storedIn(const std::string& dir, const std::string& p) { return test::exists(contentFilePath(dir, p)); }
  // A fill is answered before its store ends: waits (bounded) until the
  // file is on the disk.
  bool storedSoon(const std::string& dir, const std::string& p) {
    const auto giveUp = std::chrono::steady_clock::now() + seconds(20);
    while (!storedIn(dir, p)) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }
  // The file handler alone, without the router before it.
  Handler fileHandler() {
    return [this](const Request& r, Response& w) { return handleFile(*shim, r, w); };
  }

  // The shape every file answer has.
  void expectFileResponse(const Response& w, const std::string& body, const std::string& ctype,
                          const std::string& tag) {
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(bodyOf(w), body);
    EXPECT_EQ(w.headers.get("Content-Type"), ctype);
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(w.headers.get("X-QuillFen-Cache"), tag);
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(body.size()));
  }
};

TEST_F(FileHandlerTest, RefusesMethodsOtherThanGetAndHead) {
  seed("/index.html", "<p>hi</p>", "text/html; charset=utf-8");
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "CONNECT", "get", "Head"}) {
    Response w = call(method, "/index.html");
    EXPECT_EQ(w.status, 405) << method;
    EXPECT_EQ(w.headers.get("Allow"), "GET, HEAD") << method;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8") << method;
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff") << method;
    EXPECT_EQ(bodyOf(w), "method not allowed\n") << method;
  }
}

TEST_F(FileHandlerTest, RefusedPathsNeverReachTheUpstream) {
  struct Case {
    std::string path;  // decoded, as the router passes it on
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/api/x", 404, "404 page not found\n"},
      {"/api/", 404, "404 page not found\n"},
      {"/__x", 404, "404 page not found\n"},
      {"/__sync/", 404, "404 page not found\n"},
      {"/__health/", 404, "404 page not found\n"},
      {"/__/a..b", 404, "404 page not found\n"},  // the prefix test comes first
      {"/a..b.js", 400, "bad path\n"},
      {"/...", 400, "bad path\n"},
      {"/js/..x/app.js", 400, "bad path\n"},
      {"/a\\b.js", 400, "bad path\n"},
      {std::string("/a\0b.js", 7), 400, "bad path\n"},
      {"/nul.js", 400, "bad path\n"},  // Windows devices and streams
      {"/js/CON/app.js", 400, "bad path\n"},
      {"/index.html:x", 400, "bad path\n"},
      {"/app.js.", 400, "bad path\n"},
  };
  for (const Case& c : cases) {
    Request r = makeRequest("GET", "/");
    r.path = c.path;
    Response w = run(fileHandler(), r);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(bodyOf(w), c.body) << c.path;
  }
  EXPECT_EQ(up.totalRequests(), 0u);

  // Only "/api/" with its slash is refused.
  up.route("/wps/api", FakeResponse{.body = "api file"});
  expectFileResponse(call("GET", "/api"), "api file", "text/plain; charset=utf-8", "miss");
}

TEST_F(FileHandlerTest, CachedFileIsAHit) {
  seed("/index.html", "<p>hi</p>", "text/html; charset=utf-8");
  seed("/js/app.js", "run()", "text/javascript");

  expectFileResponse(call("GET", "/"), "<p>hi</p>", "text/html; charset=utf-8", "hit");
  expectFileResponse(call("GET", "/js/app.js?v=3"), "run()", "text/javascript", "hit");

  Response head = call("HEAD", "/index.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), "9");
  EXPECT_EQ(head.headers.get("X-QuillFen-Cache"), "hit");
  EXPECT_EQ(bodyOf(head), "");

  // Header names go out in canonical form.
  bool canonical = false;
  for (const auto& [name, value] : head.headers.fields()) canonical |= name == "X-Quillfen-Cache";
  EXPECT_TRUE(canonical);
  EXPECT_EQ(up.totalRequests(), 0u);
}

TEST_F(FileHandlerTest, MissIsFetchedOnceStoredAndThenHit) {
  up.route("/wps/js/app.js", FakeResponse{.body = "console.log(1)", .contentType = "text/javascript"});

  expectFileResponse(call("GET", "/js/app.js?v=1"), "console.log(1)", "text/javascript", "miss");
  ASSERT_EQ(up.count("/wps/js/app.js"), 1u);
  EXPECT_EQ(up.requests("/wps/js/app.js")[0].target, "/wps/js/app.js");  // no query upstream
  EXPECT_TRUE(storedSoon(activeDir(), "/js/app.js"));

  expectFileResponse(call("GET", "/js/app.js?v=2"), "console.log(1)", "text/javascript", "hit");
  EXPECT_EQ(up.count("/wps/js/app.js"), 1u);
  EXPECT_EQ(flightSharers("/js/app.js"), 0);
}

TEST_F(FileHandlerTest, MissAsksTheUpstreamForExactlyTheCachedName) {
  // What an upstream that decodes twice or normalises would wrongly serve.
  up.route("/outside.txt", FakeResponse{.body = "outside the base"});
  up.route("/wps/index.html", FakeResponse{.body = "index"});
  up.route("/wps/%252e%252e/outside.txt", FakeResponse{.body = "named", .contentType = "text/plain"});

  // "/%252e%252e/outside.txt" is decoded once to the name "%2e%2e/outside.txt".
  expectFileResponse(call("GET", "/%252e%252e/outside.txt"), "named", "text/plain", "miss");
  expectFileResponse(call("GET", "/%252e%252e/outside.txt"), "named", "text/plain", "hit");
  EXPECT_TRUE(storedSoon(activeDir(), "/%2e%2e/outside.txt"));

  // "index.html#.js" is its own file, not index.html.
  up.route("/wps/index.html%23.js", FakeResponse{.body = "hashed name"});
  expectFileResponse(call("GET", "/index.html%23.js"), "hashed name", "text/plain; charset=utf-8", "miss");
  EXPECT_EQ(up.requests().back().target, "/wps/index.html%23.js");
  EXPECT_FALSE(storedIn(activeDir(), "/index.html"));

  EXPECT_EQ(up.count("/outside.txt"), 0u);
  EXPECT_EQ(up.count("/wps/index.html"), 0u);
}

// The files of the active directory held in memory.
class HeldFilesTest : public FileHandlerTest {
 protected:
  static ShimTimings recheckAfter(std::chrono::nanoseconds d) {
    ShimTimings t;
    t.hitRecheck = d;
    return t;
  }
};

TEST_F(HeldFilesTest, HitsAfterTheFirstReadComeFromMemory) {
  makeShim(up.url() + "/wps", recheckAfter(std::chrono::hours(1)));
  seed("/js/app.js", "run()", "text/javascript");
  expectFileResponse(call("GET", "/js/app.js"), "run()", "text/javascript", "hit");

  // Gone from the disk behind the program's back, before its next look: the
  // bytes held are served, with the head made for them once.
  ASSERT_FALSE(fs::remove(contentFilePath(activeDir(), "/js/app.js")));
  Response w = call("GET", "/js/app.js");
  expectFileResponse(w, "run()", "text/javascript", "hit");
  ASSERT_TRUE(w.readyHead);
  EXPECT_EQ(*w.readyHead, responseHead(200, w.headers, "5"));
  Response head = call("HEAD", "/js/app.js");
  EXPECT_EQ(head.headers.get("Content-Length"), "5");
  EXPECT_EQ(bodyOf(head), "");
  ASSERT_TRUE(head.readyHead);
  EXPECT_EQ(*head.readyHead, *w.readyHead);
  EXPECT_EQ(up.totalRequests(), 0u);
}

// Each byte held counts once against the budget, whatever the file's size.
TEST_F(HeldFilesTest, LargeHeldFilesCountOnce) {
  const std::string large(256 << 10, 'L');
  seed("/bundle.js", large, "text/javascript");
  expectFileResponse(call("GET", "/bundle.js"), large, "text/javascript", "hit");
  EXPECT_EQ(ShimTestAccess::content(*shim)->hits.bytes(), large.size());
}

// A file over the entry limit is never read whole: each answer sends it
// from the file itself, opened for it.
TEST_F(HeldFilesTest, FilesTooBigToHoldAreSentFromTheFile) {
  std::string big(9 << 20, 'B');
  big.back() = 'E';
  seed("/big.bin", big, "application/x-big");
  for (const char* method : {"GET", "HEAD"}) {
    Response w = call(method, "/big.bin");
    EXPECT_EQ(w.status, 200) << method;
    ASSERT_TRUE(w.fileBody) << method;
    EXPECT_EQ(w.fileBody->size(), big.size());
    EXPECT_FALSE(w.sharedBody) << method;
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(big.size()));
    EXPECT_EQ(w.headers.get("Content-Type"), "application/x-big");
    EXPECT_EQ(w.headers.get("X-QuillFen-Cache"), "hit");
  }
  EXPECT_TRUE(bodyOf(call("GET", "/big.bin")) == big);
  EXPECT_EQ(ShimTestAccess::content(*shim)->hits.size(), 0u) << "not held";
}

// A held file of a middle size that is asked for again is also kept open
// (where the platform allows it) and then sent from there: the same bytes,
// no copy out of memory.
TEST_F(HeldFilesTest, MiddleSizedFilesAskedForAgainAreSentFromAnOpenFile) {
  makeShim(up.url() + "/wps", recheckAfter(std::chrono::hours(1)));
  const std::string body(100 << 10, 'm');
  seed("/bundle.js", body, "text/javascript");
  expectFileResponse(call("GET", "/bundle.js"), body, "text/javascript", "hit");  // read, now held
  if (!OpenFiles().wants(body.size())) {
    EXPECT_FALSE(call("GET", "/bundle.js").fileBody) << "this platform sends held files from memory";
    return;
  }
  expectFileResponse(call("GET", "/bundle.js"), body, "text/javascript", "hit");  // asked for again: opened
  const auto giveUp = std::chrono::steady_clock::now() + seconds(20);
  Response w;
  while (!(w = call("GET", "/bundle.js")).fileBody) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "never sent from an open file";
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_FALSE(w.sharedBody);
  expectFileResponse(w, body, "text/javascript", "hit");
  ASSERT_TRUE(w.readyHead);
  EXPECT_EQ(*w.readyHead, responseHead(200, w.headers, std::to_string(body.size())));
  Response head = call("HEAD", "/bundle.js");
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(ShimTestAccess::content(*shim)->hits.bytes(), body.size()) << "its bytes count once";
}

TEST_F(HeldFilesTest, AStoredMissIsHeldWithItsStoredType) {
  makeShim(up.url() + "/wps", recheckAfter(std::chrono::hours(1)));
  up.route("/wps/lib/x.js", FakeResponse{.body = "x()", .contentType = std::nullopt});
  expectFileResponse(call("GET", "/lib/x.js"), "x()", "application/octet-stream", "miss");

  ASSERT_TRUE(storedSoon(activeDir(), "/lib/x.js"));
  ASSERT_FALSE(fs::remove(contentFilePath(activeDir(), "/lib/x.js")));
  expectFileResponse(call("GET", "/lib/x.js"), "x()", "text/javascript; charset=utf-8", "hit");
  EXPECT_EQ(up.count("/wps/lib/x.js"), 1u);
}

TEST_F(HeldFilesTest, FilesChangedOnDiskAreSeenAtTheirRecheck) {
  makeShim(up.url() + "/wps", recheckAfter(std::chrono::nanoseconds(0)));
  seed("/app.js", "one()", "text/javascript");
  expectFileResponse(call("GET", "/app.js"), "one()", "text/javascript", "hit");
  seed("/app.js", "second()", "text/css");
  expectFileResponse(call("GET", "/app.js"), "second()", "text/css", "hit");
  ASSERT_FALSE(fs::remove(contentFilePath(activeDir(), "/app.js")));
  up.route("/wps/app.js", FakeResponse{.body = "third()", .contentType = "text/javascript"});
  expectFileResponse(call("GET", "/app.js"), "third()", "text/javascript", "miss");
}

TEST_F(HeldFilesTest, AVersionSwitchLeavesTheHeldFilesBehind) {
  makeShim(up.url() + "/wps", recheckAfter(std::chrono::hours(1)));
  seed("/app.js", "live()", "text/javascript");
  expectFileResponse(call("GET", "/app.js"), "live()", "text/javascript", "hit");

  up.route("/wps/version.json", FakeResponse{.body = R"({"version":"2.0.0"})"});
  up.route("/wps/filelist.json", FakeResponse{.body = R"(["app.js"])"});
  up.route("/wps/app.js", FakeResponse{.body = "two()", .contentType = "text/javascript"});
  ASSERT_FALSE(test::runTask(shim->syncNow(false, Context::background())).second);
  // The first request after the switch reads the new version.
  expectFileResponse(call("GET", "/app.js"), "two()", "text/javascript", "hit");
}

TEST_F(FileHandlerTest, UpstreamWithoutContentType) {
  up.route("/wps/lib/x.js", FakeResponse{.body = "x()", .contentType = std::nullopt});

  // The miss says nothing it does not know; the stored companion then
  // names the type by the file's extension.
  expectFileResponse(call("GET", "/lib/x.js"), "x()", "application/octet-stream", "miss");
  expectFileResponse(call("GET", "/lib/x.js"), "x()", "text/javascript; charset=utf-8", "hit");
}

TEST_F(FileHandlerTest, WriteBodyContentTypeTable) {
  struct Case {
    const char* given;
    const char* sent;
  };
  const Case cases[] = {
      {"", "application/octet-stream"},
      {" \t\r\n", "application/octet-stream"},
      {"\xC2\xA0\xE3\x80\x80", "application/octet-stream"},  // Unicode blanks only
      {"text/css", "text/css"},
      {" text/css", " text/css"},  // not blank: sent unchanged
  };
  for (const Case& c : cases) {
    Response w;
    w.headers.set("Content-Type", "stale");
    w.headers.set("Cache-Control", "max-age=60");
    auto body = std::make_shared<const std::string>("abc");
    writeBody(makeRequest("GET", "/x"), w, body, c.given, "miss");
    EXPECT_EQ(w.headers.get("Content-Type"), c.sent) << c.given;
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(w.headers.get("Content-Length"), "3");
    EXPECT_EQ(w.sharedBody, body);  // shared, not copied
  }
}

TEST_F(FileHandlerTest, OtherUpstreamStatusWithBodyIsRelayedNotStored) {
  for (int status : {404, 503}) {
    SCOPED_TRACE(status);
    std::string path = "/missing" + std::to_string(status) + ".html";
    up.route("/wps" + path, FakeResponse{.status = status, .body = "<h1>nope</h1>", .contentType = "text/html"});
    expectFileResponse(call("GET", path), "<h1>nope</h1>", "text/html", "upstream");
    EXPECT_FALSE(storedIn(activeDir(), path));
    expectFileResponse(call("GET", path), "<h1>nope</h1>", "text/html", "upstream");
    EXPECT_EQ(up.count("/wps" + path), 2u);
  }
}

TEST_F(FileHandlerTest, OtherUpstreamStatusWithoutBodyIs502) {
  for (int status : {404, 500}) {
    up.route("/wps/empty.js", FakeResponse{.status = status, .body = ""});
    Response w = call("GET", "/empty.js");
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(bodyOf(w), "上游返回 " + std::to_string(status) + "，且本地无缓存\n");
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(w.headers.has("X-QuillFen-Cache"));
  }
}

TEST_F(FileHandlerTest, UnreachableUpstreamIs502WithTheError) {
  int closedPort;
  {
    test::FakeUpstream gone;
    closedPort = gone.port();
  }
  makeShim("http://127.0.0.1:" + std::to_string(closedPort) + "/wps");
  Response w = call("GET", "/app.js");
  EXPECT_EQ(w.status, 502);
  const std::string prefix = "上游不可达，且本地无缓存：";
  std::string body = bodyOf(w);
  ASSERT_TRUE(body.starts_with(prefix)) << body;
  EXPECT_GT(body.size(), prefix.size() + 1);  // the connection error's text follows
  EXPECT_TRUE(body.ends_with("\n"));
  EXPECT_EQ(flightSharers("/app.js"), 0);
}

TEST_F(FileHandlerTest, BodyCutShortIs502AndNothingStored) {
  up.route("/wps/big.js", FakeResponse{.body = std::string(10000, 'x'), .dropAt = 100});
  Response w = call("GET", "/big.js");
  EXPECT_EQ(w.status, 502);
  EXPECT_TRUE(bodyOf(w).starts_with("上游不可达，且本地无缓存：")) << bodyOf(w);
  EXPECT_FALSE(storedIn(activeDir(), "/big.js"));
  EXPECT_EQ(flightSharers("/big.js"), 0);
}

TEST_F(FileHandlerTest, FailedStoreIsLoggedAndStillServed) {
  // A plain file where the fill needs a directory.
  test::writeAll(fs::join({activeDir(), "blocked"}), "not a directory");
  up.route("/wps/blocked/x.js", FakeResponse{.body = "x()", .contentType = "text/javascript"});

  expectFileResponse(call("GET", "/blocked/x.js"), "x()", "text/javascript", "miss");
  // The store follows the answer.
  ASSERT_TRUE(log.waitForLines(1));
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("写缓存失败 /blocked/x.js：")) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("写缓存失败 /blocked/x.js：").size());
}

TEST_F(FileHandlerTest, VersionSwitchDuringMissServesButDoesNotStore) {
  auto hold = std::make_shared<Gate>();
  up.route("/wps/late.js", FakeResponse{.body = "late()", .contentType = "text/javascript", .hold = hold});
  std::string oldDir = activeDir();

  auto answer = std::async(std::launch::async, [&] { return call("GET", "/late.js"); });
  ASSERT_TRUE(up.waitForRequests("/wps/late.js", 1));

  // A version check switches to an (empty) new version meanwhile.
  up.route("/wps/version.json", FakeResponse{.body = R"({"version":"2.0.0"})"});
  up.route("/wps/filelist.json", FakeResponse{.body = "[]"});
  ASSERT_FALSE(test::runTask(shim->syncNow(false, Context::background())).second);
  std::string newDir = fs::join({root.path(), "versions", "2.0.0"});
  ASSERT_EQ(activeDir(), newDir);
  hold->open();

  ASSERT_EQ(answer.wait_for(seconds(10)), std::future_status::ready);
  expectFileResponse(answer.get(), "late()", "text/javascript", "miss");
  EXPECT_FALSE(storedIn(oldDir, "/late.js"));
  EXPECT_FALSE(storedIn(newDir, "/late.js"));
  // The switch and the check's outcome are the only lines: no store was
  // tried and failed.
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "缓存已切换到版本 2.0.0（0 个文件）");
  EXPECT_EQ(lines[1].rfind("版本校验（请求的）：已更新到 2.0.0", 0), 0u) << lines[1];
}

TEST_F(FileHandlerTest, ClientGoneDoesNotCancelTheFill) {
  up.route("/wps/a.css", FakeResponse{.body = "a{}", .contentType = "text/css"});
  Request r = makeRequest("GET", "/a.css");
  ScopedContext gone = withCancel(Context::background());
  gone.cancel();
  r.ctx = gone;

  expectFileResponse(call(r), "a{}", "text/css", "miss");
  EXPECT_TRUE(storedSoon(activeDir(), "/a.css"));
}

// The ready gate: a file that is not cached waits for the first version
// check to end, at most kReadyWait.
class ReadyGateTest : public FileHandlerTest {
 protected:
  void SetUp() override { makeShim(up.url() + "/wps", ShimTimings(), /*openGate=*/false); }
};

TEST_F(ReadyGateTest, MissWaitsUntilTheGateOpens) {
  up.route("/wps/app.js", FakeResponse{.body = "app()"});
  auto answer = std::async(std::launch::async, [&] { return call("GET", "/app.js"); });

  // Still waiting well inside the bound, and nothing asked upstream yet.
  EXPECT_EQ(answer.wait_for(milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(up.count("/wps/app.js"), 0u);

  ShimTestAccess::openReady(*shim);
  ASSERT_EQ(answer.wait_for(seconds(10)), std::future_status::ready);
  expectFileResponse(answer.get(), "app()", "text/plain; charset=utf-8", "miss");
}

TEST_F(ReadyGateTest, WaitIsBoundedAndNotCutShortByTheClient) {
  up.route("/wps/app.js", FakeResponse{.body = "app()"});
  Request r = makeRequest("GET", "/app.js");
  ScopedContext gone = withCancel(Context::background());
  gone.cancel();
  r.ctx = gone;

  auto start = std::chrono::steady_clock::now();
  Response w = call(r);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, kReadyWait);
  EXPECT_LT(elapsed, seconds(10));
  expectFileResponse(w, "app()", "text/plain; charset=utf-8", "miss");
}

TEST_F(ReadyGateTest, CachedFileDoesNotWait) {
  seed("/index.html", "<p>hi</p>", "text/html; charset=utf-8");
  auto start = std::chrono::steady_clock::now();
  expectFileResponse(call("GET", "/"), "<p>hi</p>", "text/html; charset=utf-8", "hit");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kReadyWait / 2);
}

}  // namespace
}  // namespace pw
