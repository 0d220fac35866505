#include <gtest/gtest.h>

#include "cache/upstream.h"
#include "support/compressed_body.h"
#include "support/fake_upstream.h"

namespace pw {
namespace {

using test::FakeResponse;
using test::FakeUpstream;

// The tests all build their upstream here, so they share the same client settings and differ just
// in the base URL.
Upstream upstreamAt(const std::string& base) {
  return Upstream(base, newHttpClient(HttpClientOptions{kUpstreamExchangeLimit, 10}));
}

class UpstreamFetchTest : public ::testing::Test {
 protected:
  // Must be declared before upstream: members are built in order of declaration, and upstream
  // needs this server's address.
  FakeUpstream up;
  // Trailing slashes of the base URL are dropped.
  Upstream upstream = upstreamAt(up.url() + "/wps//");
};

TEST_F(UpstreamFetchTest, AsksForExactlyTheNamedFileUnderTheBase) {
  struct Case {
    std::string path, target;
  };
  // A leading slash is added where it is missing, and //x keeps both of its own. Bytes other than
  // letters, digits, - . _ ~ and / go out as % and two upper-case hex digits. The % itself becomes
  // %25, so %2e turns into %252e, and a Chinese character of three UTF-8 bytes gives three
  // escapes.
  const Case cases[] = {
      {"/version.json", "/wps/version.json"},
      {"version.json", "/wps/version.json"},
      {"//x", "/wps//x"},
      {"", "/wps/"},
      {"/js/app.js", "/wps/js/app.js"},
      {"/a-b_c.d~e/F9.js", "/wps/a-b_c.d~e/F9.js"},
      // A request for /%252e%252e/x names the cached file "%2e%2e/x"; an
      // upstream that decodes once reads that name, never "../x".
      {"/%2e%2e/outside.txt", "/wps/%252e%252e/outside.txt"},
      {"/index.html#.js", "/wps/index.html%23.js"},
      {"/a?b.js", "/wps/a%3Fb.js"},
      {"/a b/100%.js", "/wps/a%20b/100%25.js"},
      {"/..;/x.js", "/wps/..%3B/x.js"},
      {"/$&'()*+,;=:@!.js", "/wps/%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40%21.js"},
      {"/\xE4\xB8\xAD\xE6\x96\x87.js", "/wps/%E4%B8%AD%E6%96%87.js"},
      {"/a\\b", "/wps/a%5Cb"},
  };
  for (const auto& c : cases) {
    // Nothing is routed here; whatever status comes back is no error, and just the recorded target
    // matters.
    FetchResult r = upstream.fetch(Context(), c.path);
    EXPECT_FALSE(r.err) << c.path << ": " << r.err.text();
    ASSERT_FALSE(up.requests().empty());
    EXPECT_EQ(up.requests().back().target, c.target) << c.path;
  }
}

TEST_F(UpstreamFetchTest, RefusesStepsOutOfTheBaseWithoutAsking) {
  // A step is a whole segment of one or two dots, wherever it stands. A backslash separates
  // segments here as well, so /..\x is refused, while /a\b has no such segment and is merely
  // escaped.
  for (const char* path : {"/../x", "..", "/a/./b", "/a/..", "/.", "/a\\..\\..\\x", "/..\\x", "/a/.\\b"}) {
    FetchResult r = upstream.fetch(Context(), path);
    ASSERT_TRUE(r.err) << path;
    EXPECT_EQ(r.err.text(), "非法路径") << path;
    // Status 0 stands for no answer received.
    EXPECT_EQ(r.status, 0) << path;
  }
  EXPECT_EQ(up.totalRequests(), 0u);
  // Dots inside a name are no step.
  EXPECT_FALSE(upstream.fetch(Context(), "/a..b/...").err);
  EXPECT_EQ(up.requests().back().target, "/wps/a..b/...");
}

TEST(UpstreamBaseTest, BasePathIsSentInTheFormThatKeepsTheEncodedPath) {
  FakeUpstream up;
  // A base path that a URL parser would re-escape: the file's encoded name
  // still goes out as encoded.
  Upstream upstream = upstreamAt(up.url() + "/my add-in/\xE7\x89\x88");
  ASSERT_FALSE(upstream.fetch(Context(), "/a;b+c.js").err);
  // The name is escaped once, ; as %3B and not %253B, although the base beside it still had a
  // space and non-ASCII bytes to escape.
  EXPECT_EQ(up.requests().back().target, "/my%20add-in/%E7%89%88/a%3Bb%2Bc.js");
  // A base that does not parse is refused by the client, naming the whole
  // URL; nothing is sent.
  Upstream broken = upstreamAt(up.url() + "/100%");
  FetchResult r = broken.fetch(Context(), "/x.js");
  // The path is joined to the base before parsing, so the stray % takes the / and x after it for
  // its two hex digits.
  EXPECT_EQ(r.err.text(), "parse \"" + up.url() + "/100%/x.js\": invalid URL escape \"%/x\"");
  EXPECT_EQ(r.status, 0);
  // Still just the one request made through the good base above.
  EXPECT_EQ(up.totalRequests(), 1u);
}

TEST_F(UpstreamFetchTest, IdentifiesItselfAndAsksForTheBodyAsStored) {
  up.route("/wps/version.json", FakeResponse{.body = "{}"});
  ASSERT_FALSE(upstream.fetch(Context(), "/version.json").err);
  auto reqs = up.requests("/wps/version.json");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string("quillfen-pagewick/") + PW_TEST_BUILD_VERSION);
  // Asks for no compression, so the received bytes can be compared with a listed size and hash as
  // they are.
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
    FetchResult r = upstream.fetch(Context(), c.path);
    EXPECT_FALSE(r.err) << c.path << ": " << r.err.text();
    EXPECT_EQ(r.status, c.response.status) << c.path;
    EXPECT_EQ(r.body, c.response.body) << c.path;
    // A missing Content-Type reads as an empty string; no default is put in its place.
    EXPECT_EQ(r.contentType, c.response.contentType.value_or("")) << c.path;
  }
}

TEST_F(UpstreamFetchTest, RefusesBodiesAboveThirtyTwoMebibytes) {
  // 32 << 20 is 33,554,432 bytes, the largest body still accepted. The differing last byte lets
  // the comparison show that the end arrived too.
  constexpr size_t kMax = 32u << 20;
  std::string whole(kMax, 'a');
  whole.back() = 'z';
  up.route("/wps/max.bin", FakeResponse{.body = whole, .contentType = "application/octet-stream"});
  FetchResult r = upstream.fetch(Context(), "/max.bin");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), kMax);
  // Compared as a bool, since EXPECT_EQ would print both 32 MiB strings on a failure.
  EXPECT_TRUE(r.body == whole);
  EXPECT_EQ(r.contentType, "application/octet-stream");

  // One byte more, with or without a length announced, and from a 404 too.
  whole += 'b';
  // A chunked answer announces no length, so there the limit has to act while the body is being
  // read.
  for (auto [status, chunked] : {std::pair{200, false}, std::pair{200, true}, std::pair{404, false}}) {
    up.route("/wps/over.bin", FakeResponse{.status = status, .body = whole, .chunked = chunked, .pieceSize = 1u << 20});
    r = upstream.fetch(Context(), "/over.bin");
    EXPECT_EQ(r.err.text(), "上游响应过大");
    // The status came before the body and is kept, but what was read of the body is dropped, so a
    // cut file cannot pass for a whole one.
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.contentType, "");
  }
}

// A Last-Modified is handed on as a validator only when it is at least a
// second before the answer's Date; the ETag whatever the dates.
TEST_F(UpstreamFetchTest, KeepsALastModifiedOnlyASecondOrMoreBeforeTheDate) {
  struct Case {
    const char* lastModified;
    const char* date;  // "" for none
    bool kept;
  };
  const Case cases[] = {
      {"Mon, 05 Jan 2026 10:00:00 GMT", "Mon, 05 Jan 2026 10:00:01 GMT", true},
      {"Mon, 05 Jan 2026 10:00:00 GMT", "Tue, 06 Jan 2026 08:00:00 GMT", true},
      {"Mon, 05 Jan 2026 10:00:00 GMT", "Monday, 05-Jan-26 10:00:01 GMT", true},
      {"Mon, 05 Jan 2026 10:00:00 GMT", "Mon, 05 Jan 2026 10:00:00 GMT", false},  // the same second
      {"Mon, 05 Jan 2026 10:00:01 GMT", "Mon, 05 Jan 2026 10:00:00 GMT", false},  // after the answer
      {"Mon, 05 Jan 2026 10:00:00 GMT", "", false},                               // nothing to tell by
      {"Mon, 05 Jan 2026 10:00:00 GMT", "soon", false},
      {"yesterday", "Mon, 05 Jan 2026 10:00:01 GMT", false},
  };
  for (const auto& c : cases) {
    test::HeaderList headers = {{"ETag", "\"e1\""}, {"Last-Modified", c.lastModified}};
    if (*c.date) headers.emplace_back("Date", c.date);
    up.route("/wps/app.js", FakeResponse{.body = "a", .headers = headers});
    FetchResult r = upstream.fetch(Context(), "/app.js");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.lastModified, c.kept ? c.lastModified : "") << c.lastModified << " / " << c.date;
    EXPECT_EQ(r.etag, "\"e1\"");
  }
}

// Asked for a compressed body, the fetch gets it decoded, and the 32 MiB
// limit counts decoded bytes: a body of 200 KiB that inflates past it is
// refused as too large.
TEST_F(UpstreamFetchTest, ACompressedBodyIsDecodedAndLimitedAfterDecoding) {
  if (acceptedEncodings() == "identity") GTEST_SKIP() << "this platform's client decodes nothing";
  const FetchOptions compressed{.compressed = true};
  up.route("/wps/app.js", FakeResponse{.body = test::gzipStored("var a;"), .headers = {{"Content-Encoding", "gzip"}}});
  FetchResult r = upstream.fetch(Context(), "/app.js", compressed);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.body, "var a;");
  EXPECT_EQ(up.requests("/wps/app.js").at(0).header("Accept-Encoding"), acceptedEncodings());

  up.route("/wps/bomb.js", FakeResponse{.body = test::gzipOfZeros((32u << 20) + 1), .headers = {{"Content-Encoding", "gzip"}}});
  r = upstream.fetch(Context(), "/bomb.js", compressed);
  EXPECT_EQ(r.err.text(), "上游响应过大");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

// A download that knows the file's size asks for no more than one byte over
// it, and a kept copy's validators go along; a request without them sends
// neither header.
TEST_F(UpstreamFetchTest, AsksConditionallyAndReadsNoFurtherThanTheLimit) {
  up.route("/wps/app.js", FakeResponse{.body = std::string(1000, 'a'), .headers = {{"ETag", "\"e1\""}}});
  FetchResult whole = upstream.fetch(Context(), "/app.js");
  ASSERT_FALSE(whole.err) << whole.err.text();
  EXPECT_EQ(whole.etag, "\"e1\"");

  FetchOptions options{.ifNoneMatch = "\"e0\"", .ifModifiedSince = "Tue, 20 Oct 2026 07:28:00 GMT", .bodyLimit = 10};
  FetchResult cut = upstream.fetch(Context(), "/app.js", options);
  ASSERT_FALSE(cut.err) << cut.err.text();
  // Unlike the 32 MiB cap, bodyLimit gives no error: a limit of 10 yields 11 bytes, and the extra
  // one tells the caller that the file is longer than expected.
  EXPECT_EQ(cut.body, std::string(11, 'a'));
  EXPECT_EQ(cut.etag, "\"e1\"");

  auto reqs = up.requests("/wps/app.js");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].hasHeader("If-None-Match"));
  EXPECT_FALSE(reqs[0].hasHeader("If-Modified-Since"));
  EXPECT_EQ(reqs[1].header("If-None-Match"), "\"e0\"");
  EXPECT_EQ(reqs[1].header("If-Modified-Since"), "Tue, 20 Oct 2026 07:28:00 GMT");
}

TEST_F(UpstreamFetchTest, PassesTransportErrorsOnWithTheStatusSoFar) {
  // The answer breaks off inside its 100-byte body, after the status has arrived, so the result
  // has both a status of 200 and an error.
  up.route("/wps/cut.js", FakeResponse{.body = std::string(100, 'c'), .dropAt = 10});
  FetchResult r = upstream.fetch(Context(), "/cut.js");
  EXPECT_EQ(r.err.text(), "Get \"" + up.url() + "/wps/cut.js\": unexpected EOF");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.contentType, "");
}

}  // namespace
}  // namespace pw
