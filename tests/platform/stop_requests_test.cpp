// The stop watcher hears requests on the thread that waits in watch(): one
// asked for before the wait is kept for it, and wake() ends the wait without
// one.
#include "platform/stop_requests.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <optional>
#include <thread>

namespace pw {
namespace {

long ownPid() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

// One test, as the watcher is one per process: the request's mark stays.
TEST(StopWatcherTest, WakeEndsTheWaitAndAStopAskedForEarlierIsHandedToTheNextWait) {
  std::unique_ptr<sys::StopWatcher> watcher = sys::StopWatcher::start();
  std::optional<sys::StopRequest> heard;
  auto onStop = [&heard](sys::StopRequest request) { heard = std::move(request); };

  std::thread waker([&watcher] { watcher->wake(); });
  watcher->watch(onStop);
  waker.join();
  EXPECT_FALSE(heard.has_value()) << "woken, not asked to stop";

  ASSERT_TRUE(sys::askToStop(ownPid()));
  watcher->watch(onStop);
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(heard->kind, sys::StopRequest::Kind::kStopCommand);
}

}  // namespace
}  // namespace pw
