// A disk that stalls holds up only the requests that need it: files held in
// memory and /__health are answered meanwhile, on the same I/O thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "base/blocking_pool.h"
#include "base/gate.h"
#include "cache/store.h"
#include "server/handler_fixture.h"

namespace pw {
namespace {

using std::chrono::seconds;
using test::bodyOf;

class SlowDiskTest : public test::HandlerFixture {
 protected:
  void SetUp() override {
    ShimTimings timings;
    timings.hitRecheck = std::chrono::hours(1);  // held files need no look during the test
    makeShim(up.url() + "/wps", timings, /*openGate=*/true, &disk);
  }
  // The Shim goes before the pool its work runs on.
  void TearDown() override {
    stall->open();
    handler = Handler();
    shim.reset();
  }

  // The one thread of the Shim's file work: while it waits on `stall`, every
  // read, look and store waits, as on a disk that does not answer.
  BlockingPool disk{1};
  std::shared_ptr<Gate> stall = std::make_shared<Gate>();
};

TEST_F(SlowDiskTest, HeldFilesAndHealthAreAnsweredWhileTheDiskStalls) {
  ASSERT_FALSE(storeTo(activeDir(), "/held.js", "held()", "text/javascript"));
  ASSERT_FALSE(storeTo(activeDir(), "/cold.js", "cold()", "text/javascript"));
  ASSERT_EQ(bodyOf(call("GET", "/held.js")), "held()");  // read once, now held

  boost::asio::post(disk.executor(), [gate = stall] { gate->wait(); });
  auto cold = std::async(std::launch::async, [this] { return call("GET", "/cold.js"); });
  // The request waits in its read, behind the stalled disk.
  const auto giveUp = std::chrono::steady_clock::now() + seconds(20);
  while (flightSharers("/cold.js") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the request never reached its read";
    std::this_thread::yield();
  }

  for (int i = 0; i < 3; ++i) {
    Response hit = call("GET", "/held.js");
    EXPECT_EQ(hit.headers.get("X-QuillFen-Cache"), "hit");
    EXPECT_EQ(bodyOf(hit), "held()");
    Response health = call("GET", "/__health");
    EXPECT_EQ(health.status, 200);
    EXPECT_TRUE(bodyOf(health).starts_with("{\"app\":\"quillfen-pagewick\"")) << bodyOf(health);
  }
  EXPECT_EQ(cold.wait_for(seconds(0)), std::future_status::timeout) << "its first read waits for the disk";

  stall->open();
  ASSERT_EQ(cold.wait_for(seconds(20)), std::future_status::ready);
  Response w = cold.get();
  EXPECT_EQ(w.headers.get("X-QuillFen-Cache"), "hit");
  EXPECT_EQ(bodyOf(w), "cold()");
  EXPECT_EQ(up.totalRequests(), 0u);
}

}  // namespace
}  // namespace pw
