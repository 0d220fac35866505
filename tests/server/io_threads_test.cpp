#include "server/io_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "support/process.h"

namespace pw {
namespace {

using namespace std::chrono_literals;

// A thread stays awake briefly after work to take the next request without
// a wake-up; once nothing more comes it must sleep, or an idle program would
// keep a processor busy for good.
TEST(IoThreadsTest, ThreadsSleepOnceTheirWorkIsDone) {
  IoThreads threads(2);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < threads.size(); ++i) {
      std::promise<void> ran;
      boost::asio::post(threads.at(i), [&ran] { ran.set_value(); });
      ASSERT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
    }
  }
  const auto before = test::cpuTimeUsed();
  std::this_thread::sleep_for(400ms);  // the span measured, not a wait for an event
  EXPECT_LT(test::cpuTimeUsed() - before, 150ms) << "an idle I/O thread kept running";
}

}  // namespace
}  // namespace pw
