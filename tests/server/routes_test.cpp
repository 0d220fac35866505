// The route table and the router's clean-path redirects.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cache/store.h"
#include "server/handler_fixture.h"

namespace pw {
namespace {

using test::bodyOf;
using test::makeRequest;

// Requests are built in memory and handed to the fixture's call(), and the tests judge the
// Response that comes back by status, headers and body. A path that is not clean must be answered
// with a redirect before a handler sees it, the control routes must match exactly, and a Host that
// names another machine must be refused ahead of both. The request counter of the fake upstream
// `up` and the Shim's syncing flag show that a redirected or refused request had no side effect.
class RoutesTest : public test::HandlerFixture {};

// A decoded path and the clean path expected for it. Equal members mean that no redirect is due.
struct CleanRow {
  std::string input;
  std::string output;
};

// A file that cannot be opened gives an empty list, not an error, so the caller has to check the
// number of rows.
std::vector<CleanRow> readCleanTable() {
  std::ifstream in(PW_SHARED_DIR "/conformance/paths/http_clean_path.tsv", std::ios::binary);
  std::vector<CleanRow> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    // The first two tabs bound the columns, and text after the second is ignored. For "/a//b",
    // tab, "/a/b", tab, tab1 is 5 and tab2 is 10, so the output is the 10 - 5 - 1 = 4 characters
    // from index 6. With no second tab the count is huge and substr stops at the end of the line.
    size_t tab1 = line.find('\t');
    size_t tab2 = line.find('\t', tab1 + 1);
    rows.push_back({line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1)});
  }
  return rows;
}

TEST_F(RoutesTest, CleansPathsAsTheConformanceTable) {
  std::vector<CleanRow> rows = readCleanTable();
  // Without this check a missing or shortened table would let the loop pass having tested little
  // or nothing. A row added to the table needs the number raised here.
  ASSERT_EQ(rows.size(), 21u);
  for (const CleanRow& row : rows) {
    Request r = makeRequest("GET", row.input);
    r.path = row.input;  // the table holds decoded paths, "" included
    Response w = call(r);
    // A path that is already clean may be found or not; all that matters here is that it is not
    // redirected.
    if (row.output == row.input) {
      EXPECT_NE(w.status, 301) << row.input;
      EXPECT_FALSE(w.headers.has("Location")) << row.input;
    } else {
      EXPECT_EQ(w.status, 301) << row.input;
      EXPECT_EQ(w.headers.get("Location"), row.output) << row.input;
      EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8") << row.input;
      // The clean path is expected unchanged in both the header and the link, which holds just for
      // rows that need no percent or HTML escaping. The next test covers the others.
      EXPECT_EQ(bodyOf(w), "<a href=\"" + row.output + "\">Moved Permanently</a>.\n\n") << row.input;
    }
  }
}

TEST_F(RoutesTest, RedirectLocationKeepsQueryAndEscapes) {
  struct Case {
    const char* path;  // decoded
    const char* rawQuery;
    const char* location;
    const char* href;  // as written in the body
  };
  // The same target is written in two ways. With the query v=1&w=2 the Location keeps the bare
  // ampersand, while the link in the body has it as &amp;amp;. Bytes outside ASCII become
  // upper-case escapes in the path (%C3%A9) but lower-case ones in the Location's query (%c3%a9),
  // and the link keeps the query's bytes raw.
  const Case cases[] = {
      {"/a//b.js", "", "/a/b.js", "/a/b.js"},
      {"/a/./b.js", "v=1&w=2", "/a/b.js?v=1&w=2", "/a/b.js?v=1&amp;w=2"},
      {"/testOne/foo/..", "foo", "/testOne?foo", "/testOne?foo"},
      {"/x y//z", "", "/x%20y/z", "/x%20y/z"},
      {"/a?b//c", "", "/a%3Fb/c", "/a%3Fb/c"},
      {"/a#b//c", "", "/a%23b/c", "/a%23b/c"},
      {"/100%//x", "", "/100%25/x", "/100%25/x"},
      {"/\xC3\xA9//x", "", "/%C3%A9/x", "/%C3%A9/x"},
      {"/'\"<>//x", "", "/%27%22%3C%3E/x", "/%27%22%3C%3E/x"},
      {"/$&+,:;=@~//x", "", "/$&+,:;=@~/x", "/$&amp;+,:;=@~/x"},
      {"//a", "q=\xC3\xA9", "/a?q=%c3%a9", "/a?q=\xC3\xA9"},
      {"/a/../..//b/", "x=<'\">", "/b/?x=<'\">", "/b/?x=&lt;&#39;&#34;&gt;"},
  };
  for (const Case& c : cases) {
    Request r = makeRequest("GET", "/");
    // Path and query are set directly because some paths hold a literal '?' or '#', which must
    // come out as %3F or %23 and not start a query or fragment.
    r.path = c.path;
    r.rawQuery = c.rawQuery;
    Response w = call(r);
    EXPECT_EQ(w.status, 301) << c.path;
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.path;
    EXPECT_EQ(bodyOf(w), std::string("<a href=\"") + c.href + "\">Moved Permanently</a>.\n\n") << c.path;
  }
}

TEST_F(RoutesTest, RedirectRunsNoHandlerForAnyMethod) {
  struct Case {
    const char* method;
    const char* target;
    // Whether the redirect carries a Content-Type: it does for GET and HEAD, and not for the other
    // methods.
    bool htmlType;
  };
  // Without the redirect these would be 405 (sync, file) or a health
  // document.
  const Case cases[] = {
      {"POST", "//__sync", false},
      {"HEAD", "/a/../__health", true},
      {"DELETE", "/x/./index.html", false},
      {"GET", "//__health", true},
  };
  for (const Case& c : cases) {
    Response w = call(c.method, c.target);
    EXPECT_EQ(w.status, 301) << c.method << " " << c.target;
    // A 405 from /__sync carries Allow, so its absence shows that the route's method check did not
    // answer.
    EXPECT_FALSE(w.headers.has("Allow")) << c.target;
    EXPECT_EQ(w.headers.has("Content-Type"), c.htmlType) << c.method;
    // The string_view makes this a comparison of text; two const char pointers would be compared
    // by address.
    if (std::string_view(c.method) != "GET") {
      EXPECT_EQ(bodyOf(w), "") << c.method;
    }
  }
  EXPECT_EQ(up.totalRequests(), 0u);
  EXPECT_FALSE(ShimTestAccess::control(*shim).syncing());
}

TEST_F(RoutesTest, ControlRoutesMatchOnlyTheirExactPaths) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* contentType;
    const char* bodyStart;
  };
  // The content type tells which handler answered. A trailing slash, a longer path or other letter
  // case falls through to the file handler, which answers in plain text: 404 for GET, 405 for
  // POST.
  const Case cases[] = {
      {"GET", "/__health", 200, "application/json; charset=utf-8", "{\"app\":\"quillfen-pagewick\""},
      {"POST", "/__health", 200, "application/json; charset=utf-8", "{\"app\":\"quillfen-pagewick\""},
      {"GET", "/__health?x=1", 200, "application/json; charset=utf-8", "{\"app\":\"quillfen-pagewick\""},
      {"GET", "/__sync", 405, "application/json; charset=utf-8", "{\"ok\":false,\"status\":\"method_not_allowed\""},
      {"OPTIONS", "/__sync", 405, "application/json; charset=utf-8", "{\"ok\":false,\"status\":\"method_not_allowed\""},
      {"GET", "/__sync/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/__sync/", 405, "text/plain; charset=utf-8", "method not allowed\n"},
      {"GET", "/__health/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/__health/x", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/__HEALTH", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/__Sync", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Response w = call(c.method, c.target);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.headers.get("Content-Type"), c.contentType) << c.target;
    EXPECT_TRUE(bodyOf(w).starts_with(c.bodyStart)) << c.target << ": " << bodyOf(w);
  }
  EXPECT_EQ(up.totalRequests(), 0u);
}

TEST_F(RoutesTest, AnswersOnlyRequestsAddressedToThisMachine) {
  // With the page in the cache, "/" and "/index.html" need no upstream, which the request count at
  // the end relies on.
  ASSERT_FALSE(storeTo(activeDir(), "/index.html", "<p>cached</p>", "text/html"));
  const char* local[] = {"localhost:58770", "127.0.0.1", "[::1]:58770", "LOCALHOST", "127.0.0.1:1", "[::1]"};
  // Several of these only resemble a local name: one begins with it, one is a neighbouring
  // address, and others write the loopback address in a form that is not accepted.
  const char* foreign[] = {"attacker.example",     "attacker.example:58770", "127.0.0.2:58770",
                           "localhost.example",    "192.168.1.5:58770",      "127.0.0.1.nip.io:58770",
                           "[::ffff:127.0.0.1]:1", "0x7f000001"};
  const char* targets[] = {"/", "/index.html", "/__health", "/missing.js", "//a/./b", "/__health/"};
  for (const char* target : targets) {
    for (const char* host : local) {
      Response w = call(makeRequest("GET", target, host));
      EXPECT_NE(w.status, 403) << host << " " << target;
    }
    for (const char* host : foreign) {
      Response w = call(makeRequest("GET", target, host));
      EXPECT_EQ(w.status, 403) << host << " " << target;
      EXPECT_EQ(bodyOf(w), "非本机请求\n") << host << " " << target;
      EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
      // "//a/./b" would be redirected for a local host, so a missing Location shows that the host
      // is checked before the path is cleaned.
      EXPECT_FALSE(w.headers.has("Location")) << target;
      EXPECT_FALSE(w.headers.has("X-Quillfen-Cache")) << target;
    }
  }
  // An empty Host field is a name too, and not this machine's.
  Request empty = makeRequest("GET", "/__health", "");
  // An empty host argument leaves the field out altogether, so the empty field has to be added by
  // hand.
  empty.headers.add("Host", "");
  EXPECT_EQ(call(empty).status, 403);
  // Only the misses of loopback requests reached the upstream.
  EXPECT_EQ(up.totalRequests(), std::size(local));
}

TEST_F(RoutesTest, RequestWithoutHostIsServed) {
  // HTTP/1.0 needs no Host: a local tool that sends none is served.
  Response w = call(makeRequest("GET", "/__health", ""));
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(bodyOf(w).starts_with("{\"app\":\"quillfen-pagewick\"")) << bodyOf(w);
}

TEST_F(RoutesTest, SyncRefusesForeignHostsInItsOwnAnswer) {
  // For GET both the method and the host are wrong. The loop leaves open which of them is reported
  // and requires only a JSON refusal; the exact 403 is checked for POST below.
  for (const char* method : {"POST", "GET"}) {
    Request r = makeRequest(method, "/__sync", "attacker.example:58770");
    r.headers.add("X-QuillFen-Shim", "1");
    Response w = call(r);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8") << method;
    EXPECT_TRUE(bodyOf(w).starts_with("{\"ok\":false,")) << bodyOf(w);
    EXPECT_NE(w.status, 200) << method;
  }
  Request post = makeRequest("POST", "/__sync", "attacker.example");
  post.headers.add("X-QuillFen-Shim", "1");
  Response w = call(post);
  EXPECT_EQ(w.status, 403);
  EXPECT_NE(bodyOf(w).find("\"status\":\"forbidden\""), std::string::npos) << bodyOf(w);
  EXPECT_EQ(up.totalRequests(), 0u);
  EXPECT_FALSE(ShimTestAccess::control(*shim).syncing());
}

}  // namespace
}  // namespace pw
