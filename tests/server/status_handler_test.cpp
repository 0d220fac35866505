// /__status through the route table: who may read it, and what it tells
// after checks that succeeded and failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "server/handler_fixture.h"
#include "support/test_release.h"

namespace pw {
namespace {

namespace json = boost::json;
using test::bodyOf;
using test::FakeResponse;
using test::makeRequest;

class StatusHandlerTest : public test::HandlerFixture {
 protected:
  void publish(const test::TestRelease& release) {
    up.route("/wps/version.json", FakeResponse{.body = R"({"version":")" + release.version + "\"}"});
    up.route("/wps/release.json", FakeResponse{.body = release.manifest()});
    for (const auto& [path, body] : release.files) up.route("/wps/" + path, FakeResponse{.body = body});
  }

  Response sync(bool force = false) {
    Request r = makeRequest("POST", force ? "/__sync?force=1" : "/__sync");
    r.headers.set("X-QuillFen-Shim", "1");
    return call(r);
  }

  json::object status() {
    Response w = call("GET", "/__status");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(w.headers.has("Access-Control-Allow-Origin"));
    return json::parse(bodyOf(w)).as_object();
  }
};

TEST_F(StatusHandlerTest, AnswersOnlyRequestsAddressedToThisMachineAsHealthDoes) {
  struct Case {
    const char* host;
    int status;
  } cases[] = {{"localhost:58770", 200}, {"127.0.0.1:58770", 200}, {"[::1]:58770", 200}, {"LOCALHOST", 200},
               {"evil.example:58770", 403}, {"localhost.evil.example", 403}, {"192.168.1.5:58770", 403}};
  for (const Case& c : cases) {
    for (const char* path : {"/__health", "/__status"}) {
      Response w = call(makeRequest("GET", path, c.host));
      EXPECT_EQ(w.status, c.status) << path << " " << c.host;
    }
  }
  // A page of another origin may ask, as it may ask for the health document;
  // without CORS headers its browser keeps the answer from it.
  Request fromPage = makeRequest("GET", "/__status");
  fromPage.headers.set("Origin", "https://evil.example");
  EXPECT_EQ(call(fromPage).status, 200);

  Response posted = call("POST", "/__status");
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(posted.headers.get("Allow"), "GET, HEAD");
}

TEST_F(StatusHandlerTest, BeforeAnyCheckItShowsTheServiceAndNoCheck) {
  json::object s = status();
  EXPECT_EQ(s["app"], "quillfen-pagewick");
  EXPECT_EQ(s["upstream"], json::value(up.url() + "/wps"));
  EXPECT_EQ(s["cache_dir"], json::value(root.path()));
  EXPECT_EQ(s["active"].at("version"), "");
  EXPECT_EQ(s["active"].at("complete"), false);
  EXPECT_TRUE(s["last_check"].is_null());
  EXPECT_TRUE(s["last_failure"].is_null());
  EXPECT_TRUE(s["next_check"].is_null());
  EXPECT_EQ(s["syncing"], false);
}

TEST_F(StatusHandlerTest, AfterAnUpdateItShowsTheReleaseAndTheCheck) {
  makeShim(up.url() + "/wps", ShimTimings{.checkCooldown = {}, .forceCooldown = {}});
  publish(test::TestRelease{.version = "1.3.9", .sequence = 11, .files = {{"index.html", "<p>1"}, {"app.js", "a()"}}});
  ASSERT_EQ(sync().status, 200);
  const json::object first = status();
  EXPECT_EQ(first.at("last_check").at("files_downloaded"), 2);
  EXPECT_EQ(first.at("last_check").at("files_reused"), 0);
  EXPECT_EQ(first.at("last_check").at("bytes_downloaded"), 7);

  // The next release changes one file: the other is taken over.
  publish(test::TestRelease{.version = "1.4.0", .sequence = 12, .files = {{"index.html", "<p>1"}, {"app.js", "b(2)"}}});
  ASSERT_EQ(sync().status, 200);

  json::object s = status();
  EXPECT_EQ(s["active"].at("version"), "1.4.0");
  EXPECT_EQ(s["active"].at("sequence"), 12);
  EXPECT_EQ(s["active"].at("complete"), true);
  const json::object& check = s["last_check"].as_object();
  EXPECT_EQ(check.at("kind"), "requested");
  EXPECT_EQ(check.at("ok"), true);
  EXPECT_EQ(check.at("result"), "updated");
  EXPECT_EQ(check.at("from_version"), "1.3.9");
  EXPECT_EQ(check.at("version"), "1.4.0");
  EXPECT_EQ(check.at("message"), "");
  EXPECT_EQ(check.at("files_downloaded"), 1);
  EXPECT_EQ(check.at("files_reused"), 1);
  EXPECT_EQ(check.at("bytes_downloaded"), 4);
  EXPECT_TRUE(s["last_failure"].is_null());
  // The log names what the check cost.
  const std::string line = "版本校验（请求的）：已更新到 1.4.0（下载 1 个文件，沿用 1 个，收到 4 字节），用时 ";
  const std::vector<std::string> lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(line); }));

  // A forced check is told apart from a plain one, and takes nothing over.
  ASSERT_EQ(sync(true).status, 200);
  const json::object after = status();
  EXPECT_EQ(after.at("last_check").at("kind"), "forced");
  EXPECT_EQ(after.at("last_check").at("result"), "re_downloaded");
  EXPECT_EQ(after.at("last_check").at("from_version"), "1.4.0");
  EXPECT_EQ(after.at("last_check").at("files_downloaded"), 2);
  EXPECT_EQ(after.at("last_check").at("files_reused"), 0);
}

TEST_F(StatusHandlerTest, AfterAFailureItNamesTheCauseAndShowsNoPassword) {
  // An upstream behind a URL with credentials that nothing answers.
  makeShim("http://reader:hunter2@127.0.0.1:1/wps");
  ASSERT_EQ(sync().status, 502);

  Response w = call("GET", "/__status");
  const std::string body = bodyOf(w);
  EXPECT_EQ(body.find("hunter2"), std::string::npos) << body;
  EXPECT_EQ(body.find("reader"), std::string::npos) << body;
  json::object s = json::parse(body).as_object();
  EXPECT_EQ(s["upstream"], "http://***@127.0.0.1:1/wps");
  const json::object& check = s["last_check"].as_object();
  EXPECT_EQ(check.at("ok"), false);
  EXPECT_EQ(check.at("result"), "failed");
  EXPECT_EQ(check.at("cause"), "upstream_failed");
  EXPECT_NE(std::string(check.at("message").as_string()).find("version.json"), std::string::npos);
  EXPECT_EQ(s["last_failure"].at("cause"), "upstream_failed");
}

TEST_F(StatusHandlerTest, ShowsTheFactsOfTheProcessWithoutSecrets) {
  ServiceFacts facts;
  facts.program = "/opt/pagewick/quillfen-pagewick";
  facts.port = 58770;
  facts.settings = {{"proxy", "http://me:pw123@proxy.corp:8080", "flag"}, {"trust", "release.pem", ""}};
  handler = makeHandler(*shim, facts);
  const std::string body = bodyOf(call("GET", "/__status"));
  EXPECT_EQ(body.find("pw123"), std::string::npos) << body;
  json::object s = json::parse(body).as_object();
  EXPECT_EQ(s["program"], "/opt/pagewick/quillfen-pagewick");
  EXPECT_EQ(s["port"], 58770);
  const json::array& settings = s["settings"].as_array();
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings[0].at("value"), "http://***@proxy.corp:8080");
  EXPECT_EQ(settings[0].at("source"), "flag");
}

}  // namespace
}  // namespace pw
