// The built program over loopback: the add-in loads from a fake upstream, a
// sync switches versions, and a restart with the upstream gone serves the
// recorded version.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_upstream.h"
#include "support/loopback_http.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using std::chrono::seconds;
using test::FakeResponse;

using test::exchange;
using test::postSync;
using test::WireResponse;

// These tests start the real executable as a child process and talk to it over loopback sockets,
// with a fake upstream in the test process supplying the add-in's files. A test publishes a
// version, starts the service, waits until the health document names that version, and only then
// checks pages, since the download runs beside the service. Port, cache directory and log
// directory belong to the fixture, so a second start within one test finds what the first one
// stored.
WireResponse get(int port, const std::string& target, const std::string& address = "127.0.0.1") {
  return test::httpGet(port, target, address);
}

// The value is returned as an owned string, so a temporary response can be passed in, as the miss
// and hit checks do.
std::string header(const WireResponse& w, const char* name) { return std::string(w.headers[name]); }

class ServeE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen once per test so that a restarted service, or a second instance, uses the
    // same one. Zero means none was found, and the fatal check then keeps the test body from
    // running.
    port = test::freePort();
    ASSERT_NE(port, 0);
  }

  // A version of the add-in on the fake upstream.
  void publish(test::FakeUpstream& up, const std::string& version) {
    // The version is written into each file's body, so a response shows which version it came
    // from: for "1.0.0" the script is run('1.0.0'). Publishing again replaces these routes on the
    // upstream only; the service keeps its version until it checks.
    up.route("/wps/version.json", FakeResponse{.body = R"({"version":")" + version + "\"}",
                                               .contentType = "application/json"});
    up.route("/wps/filelist.json", FakeResponse{.body = R"(["index.html","js/app.js"])"});
    up.route("/wps/index.html", FakeResponse{.body = "<h1>" + version + "</h1>", .contentType = "text/html"});
    up.route("/wps/js/app.js", FakeResponse{.body = "run('" + version + "')", .contentType = "text/javascript"});
  }

  // Returns once the health document answers, which does not yet mean that a version has been
  // downloaded; callers follow with waitForVersion. The checks are EXPECT because a fatal ASSERT
  // cannot be used in a function that returns a value.
  std::unique_ptr<test::BackgroundProcess> start(const std::string& upstream) {
    auto p = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{
        "serve", "-port", std::to_string(port), "-upstream", upstream, "-cache", cache.path(), "-log",
        logDir.sub("shim.log")});
    EXPECT_TRUE(p->started());
    EXPECT_TRUE(test::waitForHealth(port)) << p->stderrText();
    return p;
  }

  // Polls the health document until it names `version` (the start-up check
  // runs beside the service); bounded.
  bool waitForVersion(const std::string& version) {
    auto deadline = std::chrono::steady_clock::now() + seconds(20);
    // Both quotes are part of the search text, so that waiting for 1.0.0 is not satisfied by
    // 1.0.01 or 11.0.0.
    const std::string member = "\"version\":\"" + version + "\"";
    while (std::chrono::steady_clock::now() < deadline) {
      if (test::getHealth(port).second.find(member) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  int port = 0;
  test::TempDir cache;
  test::TempDir logDir;
};

TEST_F(ServeE2eTest, LoadsSyncsAndServesOfflineAfterRestart) {
  // Held in an optional so that the upstream can be destroyed halfway through the test, while the
  // service is down.
  std::optional<test::FakeUpstream> up;
  up.emplace();
  publish(*up, "1.0.0");
  // The address is copied now because the second start needs it after the upstream object is gone.
  const std::string upstream = up->url() + "/wps";

  {
    auto service = start(upstream);
    // Without this wait the first page request could arrive before the download ends and be
    // reported as a miss.
    ASSERT_TRUE(waitForVersion("1.0.0")) << service->stderrText();

    // The add-in loads from the downloaded version, on both addresses.
    for (const char* address : {"127.0.0.1", "::1"}) {
      WireResponse page = get(port, "/", address);
      EXPECT_EQ(page.status, 200) << address;
      EXPECT_EQ(page.body, "<h1>1.0.0</h1>") << address;
      EXPECT_EQ(header(page, "Content-Type"), "text/html");
      EXPECT_EQ(header(page, "X-Quillfen-Cache"), "hit");
      EXPECT_EQ(header(page, "Cache-Control"), "no-store");
    }
    WireResponse head = exchange("127.0.0.1", port, http::verb::head, "/js/app.js");
    EXPECT_EQ(head.status, 200);
    // HEAD must announce the length GET would have, here the 12 bytes of run('1.0.0'), while
    // sending no body.
    EXPECT_EQ(header(head, "Content-Length"), std::to_string(std::string("run('1.0.0')").size()));
    EXPECT_EQ(head.body, "");

    WireResponse moved = get(port, "//js/./app.js?v=1");
    EXPECT_EQ(moved.status, 301);
    EXPECT_EQ(header(moved, "Location"), "/js/app.js?v=1");

    // A file outside the list is filled on demand, then cached.
    up->route("/wps/extra.css", FakeResponse{.body = "p{}", .contentType = "text/css"});
    // The first request fetches the file and the second must be answered from the cache, so the
    // upstream counts one request for the two.
    EXPECT_EQ(header(get(port, "/extra.css"), "X-Quillfen-Cache"), "miss");
    EXPECT_EQ(header(get(port, "/extra.css"), "X-Quillfen-Cache"), "hit");
    EXPECT_EQ(up->count("/wps/extra.css"), 1u);

    // A sync switches to the version the upstream names now.
    publish(*up, "2.0.0");
    WireResponse synced = postSync(port, "/__sync");
    EXPECT_EQ(synced.status, 200);
    EXPECT_EQ(header(synced, "Cache-Control"), "no-store");
    EXPECT_NE(synced.body.find(R"("ok":true,"status":"updated","from_version":"1.0.0","version":"2.0.0")"),
              std::string::npos)
        << synced.body;
    // No polling is needed here: the sync answers after the switch, so the very next request must
    // see the new version.
    EXPECT_EQ(get(port, "/").body, "<h1>2.0.0</h1>");
    EXPECT_NE(test::getHealth(port).second.find(R"("version":"2.0.0")"), std::string::npos);
    // The first process has to be gone before the next one can listen on the same port.
    service->stop();
  }

  // Restarted with the upstream gone: the recorded version is served.
  up.reset();
  {
    auto service = start(upstream);
    // Nothing answers at the upstream's address any more, so this version can only come from the
    // cache directory.
    ASSERT_TRUE(waitForVersion("2.0.0")) << service->stderrText();
    WireResponse page = get(port, "/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<h1>2.0.0</h1>");
    EXPECT_EQ(header(page, "X-Quillfen-Cache"), "hit");
    EXPECT_EQ(get(port, "/js/app.js").body, "run('2.0.0')");

    WireResponse uncached = get(port, "/never.js");
    EXPECT_EQ(uncached.status, 502);
    EXPECT_TRUE(uncached.body.starts_with("上游不可达，且本地无缓存：")) << uncached.body;

    // The failed sync is reported as 502.
    WireResponse synced = postSync(port, "/__sync");
    EXPECT_EQ(synced.status, 502);
    EXPECT_NE(synced.body.find(R"("status":"upstream_failed")"), std::string::npos) << synced.body;
    // The start-up check runs beside the service and may report its failure late, so the message
    // is waited for.
    EXPECT_TRUE(service->waitForStderr("启动版本校验失败（继续使用本地缓存）："));
    service->stop();
  }
}


TEST_F(ServeE2eTest, NamesOtherThanThisMachinesGetNothing) {
  test::FakeUpstream up;
  publish(up, "1.0.0");
  auto service = start(up.url() + "/wps");  // the probe's own request is answered
  ASSERT_TRUE(waitForVersion("1.0.0")) << service->stderrText();
  // The port is the right one, which leaves the name as the only reason for the refusal.
  const std::string rebound = "attacker.example:" + std::to_string(port);
  for (const char* target : {"/__health", "/", "/js/app.js", "/never.js"}) {
    WireResponse w = exchange("127.0.0.1", port, http::verb::get, target, {{"Host", rebound}});
    EXPECT_EQ(w.status, 403) << target;
    EXPECT_EQ(w.body, "非本机请求\n") << target;
  }
  // Only this file is counted, because the start-up download has already fetched the listed ones.
  EXPECT_EQ(up.count("/wps/never.js"), 0u);
  // A second instance still recognises the first through its probe.
  test::ProcessResult second = test::runProgram({"serve", "-port", std::to_string(port), "-upstream",
                                                 up.url() + "/wps", "-cache", cache.path(), "-log", ""});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  service->stop();
}

}  // namespace
}  // namespace pw
