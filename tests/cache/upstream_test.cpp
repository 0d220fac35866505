#include <gtest/gtest.h>

#include "cache/shim.h"
#include "support/fake_upstream.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

using test::FakeResponse;
using test::FakeUpstream;

class UpstreamFetchTest : public ::testing::Test {
 protected:
  FakeUpstream up;
  test::TempDir cache;
  // Trailing slashes of the base URL are dropped by the Shim.
  Shim shim{up.url() + "/wps//", cache.path(), nullptr};
};

TEST_F(UpstreamFetchTest, JoinsThePathToTheBaseUrlAsText) {
  struct Case {
    std::string path, target;
  };
  const Case cases[] = {
      {"/version.json", "/wps/version.json"},
      {"version.json", "/wps/version.json"},
      {"//x", "/wps//x"},
      {"", "/wps/"},
      {"/js/app.js", "/wps/js/app.js"},
  };
  for (const auto& c : cases) {
    FetchResult r = shim.fetch(Context(), c.path);
    EXPECT_FALSE(r.err) << c.path << ": " << r.err.text();
    ASSERT_FALSE(up.requests().empty());
    EXPECT_EQ(up.requests().back().target, c.target) << c.path;
  }
}

TEST_F(UpstreamFetchTest, IdentifiesItselfAndAsksForTheBodyAsStored) {
  up.route("/wps/version.json", FakeResponse{.body = "{}"});
  ASSERT_FALSE(shim.fetch(Context(), "/version.json").err);
  auto reqs = up.requests("/wps/version.json");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string("quillfen-pagewick/") + PW_TEST_BUILD_VERSION);
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "identity");
}

TEST_F(UpstreamFetchTest, ReturnsEveryStatusWithItsBodyAndContentType) {
  struct Case {
    std::string path;
    FakeResponse response;
  };
  const Case cases[] = {
      {"/ok.js", {.status = 200, .body = "var a;", .contentType = "text/javascript"}},
      {"/missing.js", {.status = 404, .body = "<html>not here</html>", .contentType = "text/html"}},
      {"/broken.js", {.status = 500, .body = "oops", .contentType = "text/plain"}},
      {"/empty.js", {.status = 404, .contentType = std::nullopt}},
      {"/untyped.js", {.status = 200, .body = "x", .contentType = std::nullopt}},
  };
  for (const auto& c : cases) {
    up.route("/wps" + c.path, c.response);
    FetchResult r = shim.fetch(Context(), c.path);
    EXPECT_FALSE(r.err) << c.path << ": " << r.err.text();
    EXPECT_EQ(r.status, c.response.status) << c.path;
    EXPECT_EQ(r.body, c.response.body) << c.path;
    EXPECT_EQ(r.contentType, c.response.contentType.value_or("")) << c.path;
  }
}

TEST_F(UpstreamFetchTest, RefusesBodiesAboveThirtyTwoMebibytes) {
  constexpr size_t kMax = 32u << 20;
  std::string whole(kMax, 'a');
  whole.back() = 'z';
  up.route("/wps/max.bin", FakeResponse{.body = whole, .contentType = "application/octet-stream"});
  FetchResult r = shim.fetch(Context(), "/max.bin");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), kMax);
  EXPECT_TRUE(r.body == whole);
  EXPECT_EQ(r.contentType, "application/octet-stream");

  // One byte more, with or without a length announced, and from a 404 too.
  whole += 'b';
  for (auto [status, chunked] : {std::pair{200, false}, std::pair{200, true}, std::pair{404, false}}) {
    up.route("/wps/over.bin", FakeResponse{.status = status, .body = whole, .chunked = chunked, .pieceSize = 1u << 20});
    r = shim.fetch(Context(), "/over.bin");
    EXPECT_EQ(r.err.text(), "上游响应过大");
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.contentType, "");
  }
}

TEST_F(UpstreamFetchTest, PassesTransportErrorsOnWithTheStatusSoFar) {
  up.route("/wps/cut.js", FakeResponse{.body = std::string(100, 'c'), .dropAt = 10});
  FetchResult r = shim.fetch(Context(), "/cut.js");
  EXPECT_EQ(r.err.text(), "Get \"" + up.url() + "/wps/cut.js\": unexpected EOF");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.contentType, "");

  // A path that does not parse as part of a URL: nothing is sent.
  const size_t before = up.totalRequests();
  r = shim.fetch(Context(), "/100%.js");
  EXPECT_EQ(r.err.text(), "parse \"" + up.url() + "/wps/100%.js\": invalid URL escape \"%.j\"");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(up.totalRequests(), before);
}

}  // namespace
}  // namespace pw
