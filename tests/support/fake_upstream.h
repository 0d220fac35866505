#ifndef PW_TESTS_SUPPORT_FAKE_UPSTREAM_H_
#define PW_TESTS_SUPPORT_FAKE_UPSTREAM_H_

// A small programmable HTTP/1.1 server on 127.0.0.1 (ephemeral port) that
// stands in for the distribution server in tests.
//
//   pw::test::FakeUpstream up;
//   up.route("/wps/version.json", {.body = R"({"version":"v2"})",
//                                  .contentType = "application/json"});
//   up.route("/wps/app.js", {.body = "x", .contentType = std::nullopt});  // no Content-Type
//   up.redirect("/wps/old.js", "/wps/app.js");                           // 302 by default
//
//   // Hold a response until the test says so (no sleeps):
//   auto gate = std::make_shared<pw::Gate>();
//   up.route("/wps/slow.js", {.body = "late", .hold = gate});
//   std::thread t([&] { shim.fetch(ctx, "/slow.js"); });
//   ASSERT_TRUE(up.waitForRequests("/wps/slow.js", 1));  // it has arrived
//   gate->open();
//
//   // A response computed per request (e.g. a different answer each time):
//   up.route("/wps/n", [&](const pw::test::FakeRequest& r) {
//     return pw::test::FakeResponse{.body = r.header("User-Agent")};
//   });
//
//   std::string base = up.url() + "/wps";  // "http://127.0.0.1:<port>/wps"
//   EXPECT_EQ(up.count("/wps/app.js"), 1u);
//   EXPECT_EQ(up.requests("/wps/app.js")[0].header("Accept-Encoding"), "identity");
//
// Paths without a route get 404 "404 page not found\n". Routes match the
// request's path exactly (the query is not part of it). Connections are kept
// alive between requests. Every member is safe to call from any thread. The
// destructor opens every gate the server has seen, closes all connections and
// joins its threads, so a test never hangs on a gate it forgot to open.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/gate.h"

namespace pw::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct FakeRequest {
  std::string method;
  std::string target;  // as sent: origin form "/a?b", or absolute form through a proxy
  std::string path;    // the target's path, without query
  HeaderList headers;  // in arrival order, names as sent

  // The first value of the header `name` (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

inline constexpr size_t kWholeBody = std::numeric_limits<size_t>::max();

// What the server answers. Fields apply in this order: wait for `hold`, send
// the status line and headers, send the body (in pieces of `pieceSize` bytes
// when it is not 0), pausing after `pauseAt` bytes and stopping for good after
// `dropAt` bytes.
struct FakeResponse {
  int status = 200;
  std::string body{};
  // The Content-Type header; std::nullopt sends none.
  std::optional<std::string> contentType = "text/plain; charset=utf-8";
  // Further headers, sent as given (e.g. {"Content-Encoding", "gzip"}).
  HeaderList headers{};
  // Transfer-Encoding: chunked instead of Content-Length.
  bool chunked = false;
  // Body written in pieces of this many bytes, each with its own write.
  size_t pieceSize = 0;
  // The socket's send buffer for this response, in bytes (0: the system's).
  // A small one makes a large write finish only once the client has read
  // most of it.
  int sendBuffer = 0;

  // The whole response waits until this gate opens (the request is already
  // recorded and counted then).
  std::shared_ptr<Gate> hold{};
  // After `pauseAt` body bytes the server opens `paused` (if given) and waits
  // for `resume` (if given) before sending the rest.
  size_t pauseAt = kWholeBody;
  std::shared_ptr<Gate> paused{};
  std::shared_ptr<Gate> resume{};
  // After `dropAt` body bytes the connection is closed, though Content-Length
  // announced the whole body.
  size_t dropAt = kWholeBody;

  // A redirect to `location` with the given status and an empty body.
  static FakeResponse redirectTo(std::string location, int status = 302);
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

class FakeUpstream {
 public:
  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string url() const;
  uint16_t port() const { return port_; }

  // Sets (or replaces) the answer for requests whose path is `path`.
  void route(const std::string& path, FakeResponse response);
  void route(const std::string& path, FakeHandler handler);
  void redirect(const std::string& path, std::string location, int status = 302);
  void removeRoute(const std::string& path);

  // Requests received so far: all of them, or those for one path.
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(std::string_view path) const;
  size_t count(std::string_view path) const;
  size_t totalRequests() const;
  // Connections accepted so far.
  size_t connections() const;

  // Waits until at least `n` requests for `path` have arrived; false when
  // `timeout` passed first.
  bool waitForRequests(std::string_view path, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_FAKE_UPSTREAM_H_
