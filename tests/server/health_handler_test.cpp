// The health document, byte for byte.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "platform/fs.h"
#include "server/handler_fixture.h"
#include "server/health_handler.h"

namespace pw {
namespace {

using test::bodyOf;

// A path as a JSON string holds it: only the backslashes of Windows paths
// need escapes (the test folders hold no other such character).
std::string jsonPath(const std::string& path) {
  std::string out;
  // A backslash becomes two characters and the rest pass through, so C:\tmp turns into C:\\tmp.
  for (char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

class HealthHandlerTest : public test::HandlerFixture {
 protected:
  // Only `dir` is escaped here; `upstream` and `version` go in as given, so callers must pass text
  // that needs no JSON escapes. The document ends with a newline, which the byte comparison
  // includes.
  std::string document(const std::string& dir, bool syncing, const std::string& upstream, const std::string& version) {
    return std::string(R"({"app":"quillfen-pagewick","build":")") + PW_TEST_BUILD_VERSION + R"(","cache_dir":")" +
           jsonPath(dir) +
           R"(","sync":true,"syncing":)" + (syncing ? "true" : "false") + R"(,"upstream":")" + upstream +
           R"(","version":")" + version + "\"}\n";
  }
};

TEST_F(HealthHandlerTest, SameDocumentForEveryMethod) {
  std::string live = fs::join({root.path(), "live"});
  ASSERT_EQ(live.find_first_of("\"<>&"), std::string::npos);  // written as it is, backslashes escaped
  // The handler is called directly, so even HEAD leaves its body in the response to compare.
  for (const char* method : {"GET", "HEAD", "POST", "OPTIONS", "DELETE", "get"}) {
    Response w = call(method, "/__health");
    EXPECT_EQ(w.status, 200) << method;
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8") << method;
    EXPECT_FALSE(w.headers.has("Cache-Control")) << method;
    EXPECT_EQ(bodyOf(w), document(live, false, up.url() + "/wps", "")) << method;
  }
}

TEST_F(HealthHandlerTest, ShowsTheActiveVersionAndARunningSync) {
  std::string dir = fs::join({root.path(), "versions", "1.4.0"});
  test::writeAll(fs::join({dir, ".complete"}), "ok\n");
  test::writeAll(fs::join({root.path(), "current.txt"}), "1.4.0\n");
  // SetUp already made a Shim over the empty root; a new one is made now that the version folder
  // and current.txt are on disk.
  makeShim(up.url() + "/wps");
  // Kept in a variable so that the turn is still held while the request below expects syncing to
  // be true.
  auto running = ShimTestAccess::control(*shim).tryTurn();
  ASSERT_TRUE(running);
  EXPECT_EQ(bodyOf(call("GET", "/__health")), document(dir, true, up.url() + "/wps", "1.4.0"));
}

TEST_F(HealthHandlerTest, EscapesHtmlCharactersInStrings) {
  makeShim("http://127.0.0.1:9/a?x=1&y=<2>//");
  std::string body = bodyOf(call("GET", "/__health"));
  EXPECT_NE(body.find(R"("upstream":"http://127.0.0.1:9/a?x=1\u0026y=\u003c2\u003e","version")"), std::string::npos)
      << body;
}

TEST_F(HealthHandlerTest, WriteJsonReplacesTheContentType) {
  Response w;
  w.headers.set("Content-Type", "text/plain");
  writeJSON(w, 418, R"({"a":1})");
  EXPECT_EQ(w.status, 418);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
  // One field means the earlier text/plain was replaced, not joined by a second Content-Type.
  EXPECT_EQ(w.headers.fields().size(), 1u);
  EXPECT_EQ(bodyOf(w), "{\"a\":1}\n");
}

}  // namespace
}  // namespace pw
