// Concurrent misses of one file share one upstream request and its outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/handler_fixture.h"

namespace pw {
namespace {

using std::chrono::seconds;
using test::bodyOf;
using test::FakeResponse;

// Sends simultaneous misses through the handler and checks which of them share a fetch. Upstream
// answers are held at a Gate while requests run on their own threads; a test opens the gate only
// once the upstream's request count or the flight's sharer count shows that the requests are in
// place. Opening it earlier could let a fetch finish first, and a later request would then be a
// hit instead of a sharer.
constexpr int kRequests = 8;

class ConcurrencyFileFill : public test::HandlerFixture {
 protected:
  // Starts one request that fetches `p` (its upstream answer held by the
  // route's gate), then kRequests - 1 more, and returns once all of them
  // wait on the one fetch.
  std::vector<std::future<Response>> missTogether(const std::string& p) {
    std::vector<std::future<Response>> answers;
    answers.push_back(std::async(std::launch::async, [this, p] { return call("GET", p); }));
    EXPECT_TRUE(up.waitForRequests("/wps" + p, 1));
    // Read only after the upstream has seen the request, when the flight surely exists. The count
    // for a lone fetcher is measured, not assumed: if it is 1, the loop below waits for 1 + 8 - 1
    // = 8.
    long alone = flightSharers(p);
    EXPECT_GT(alone, 0);
    for (int i = 1; i < kRequests; ++i) {
      answers.push_back(std::async(std::launch::async, [this, p] { return call("GET", p); }));
    }
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    // Joining a flight sends nothing upstream, so the sharer count is the only sign that a request
    // waits. The deadline turns a request that never joins into a failed check below instead of an
    // endless loop.
    while (flightSharers(p) < alone + kRequests - 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(flightSharers(p), alone + kRequests - 1);
    return answers;
  }

  std::vector<Response> collect(std::vector<std::future<Response>>& answers) {
    std::vector<Response> out;
    for (auto& a : answers) {
      // A late answer fails the test here, but get() still waits for it.
      EXPECT_EQ(a.wait_for(seconds(20)), std::future_status::ready);
      out.push_back(a.get());
    }
    return out;
  }
};

TEST_F(ConcurrencyFileFill, MissesShareOneUpstreamRequest) {
  auto hold = std::make_shared<Gate>();
  const std::string body(256 * 1024, 'q');
  up.route("/wps/shared.js", FakeResponse{.body = body, .contentType = "text/javascript", .hold = hold});

  auto answers = missTogether("/shared.js");
  hold->open();
  std::vector<Response> responses = collect(answers);

  ASSERT_EQ(responses.size(), static_cast<size_t>(kRequests));
  for (const Response& w : responses) {
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.get("X-QuillFen-Cache"), "miss");
    EXPECT_EQ(w.headers.get("Content-Type"), "text/javascript");
    EXPECT_EQ(w.sharedBody, responses[0].sharedBody);  // one copy of the bytes
  }
  EXPECT_EQ(bodyOf(responses[0]), body);
  EXPECT_EQ(up.count("/wps/shared.js"), 1u);
  // With the flight gone, the request below can't join it and has to be answered from the cache.
  EXPECT_EQ(flightSharers("/shared.js"), 0);

  Response later = call("GET", "/shared.js");
  EXPECT_EQ(later.headers.get("X-QuillFen-Cache"), "hit");
  EXPECT_EQ(bodyOf(later), body);
  EXPECT_EQ(up.count("/wps/shared.js"), 1u);
}

TEST_F(ConcurrencyFileFill, WaitersGetTheFetchersError) {
  auto hold = std::make_shared<Gate>();
  // The connection drops after 10 of the 5000 bytes, so the fetch fails partway through the body.
  up.route("/wps/broken.js", FakeResponse{.body = std::string(5000, 'b'), .hold = hold, .dropAt = 10});

  auto answers = missTogether("/broken.js");
  hold->open();
  std::vector<Response> responses = collect(answers);

  for (const Response& w : responses) {
    EXPECT_EQ(w.status, 502);
    EXPECT_TRUE(bodyOf(w).starts_with("上游不可达，且本地无缓存：")) << bodyOf(w);
    EXPECT_EQ(bodyOf(w), bodyOf(responses[0]));
  }
  EXPECT_EQ(up.count("/wps/broken.js"), 1u);
  EXPECT_EQ(flightSharers("/broken.js"), 0);

  // The entry is gone: the next request fetches again.
  up.route("/wps/broken.js", FakeResponse{.body = "fixed()"});
  EXPECT_EQ(call("GET", "/broken.js").headers.get("X-QuillFen-Cache"), "miss");
  EXPECT_EQ(up.count("/wps/broken.js"), 2u);
}

TEST_F(ConcurrencyFileFill, DifferentFilesDoNotWaitForEachOther) {
  auto hold = std::make_shared<Gate>();
  up.route("/wps/slow.js", FakeResponse{.body = "slow()", .hold = hold});
  up.route("/wps/fast.js", FakeResponse{.body = "fast()"});

  auto slow = std::async(std::launch::async, [this] { return call("GET", "/slow.js"); });
  ASSERT_TRUE(up.waitForRequests("/wps/slow.js", 1));
  EXPECT_EQ(call("GET", "/fast.js").headers.get("X-QuillFen-Cache"), "miss");
  // A zero wait only polls: timeout means the slow request was still held after the fast one had
  // been answered.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  hold->open();
  ASSERT_EQ(slow.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(bodyOf(slow.get()), "slow()");
}

TEST_F(ConcurrencyFileFill, MissesOfDifferentFilesAllWaitForTheUpstreamAtOnce) {
  // Every miss's fetch is under way at the same moment: none queues behind
  // another or behind a pool, so together they take one upstream delay.
  constexpr int kFiles = 50;
  auto hold = std::make_shared<Gate>();
  for (int i = 0; i < kFiles; ++i) {
    up.route("/wps/f" + std::to_string(i) + ".js", FakeResponse{.body = "f" + std::to_string(i), .hold = hold});
  }
  std::vector<std::future<Response>> answers;
  for (int i = 0; i < kFiles; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] { return call("GET", "/f" + std::to_string(i) + ".js"); }));
  }
  for (int i = 0; i < kFiles; ++i) {
    // The gate is still shut, so no earlier fetch can have ended to make room. If only 8 could run
    // at once, the ninth would never arrive and this wait would run out.
    EXPECT_TRUE(up.waitForRequests("/wps/f" + std::to_string(i) + ".js", 1, seconds(20))) << i;
  }
  hold->open();
  std::vector<Response> responses = collect(answers);
  // Answers keep the order in which they were started, so index i belongs to file i.
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(responses[i].headers.get("X-QuillFen-Cache"), "miss") << i;
    EXPECT_EQ(bodyOf(responses[i]), "f" + std::to_string(i));
  }
}

}  // namespace
}  // namespace pw
