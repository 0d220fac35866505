#include "server/io_threads.h"

#include <algorithm>
#include <chrono>

namespace pw {

namespace {

// How long a thread that has just done work keeps looking for more before
// it sleeps. Under load the next request is usually microseconds away: a
// thread found awake takes it without the wake-up a sleeping one costs,
// which the client's side of a loopback connection pays for (it wakes the
// server's thread from its own send). An idle thread sleeps at once after
// this short while, so it costs no wake-ups when nothing comes.
constexpr auto kStayAwake = std::chrono::microseconds(50);

// Runs the context's handlers until it has no work left.
void serve(boost::asio::io_context& io) {
  using Clock = std::chrono::steady_clock;
  while (io.run_one() > 0) {
    auto busy = Clock::now();
    while (Clock::now() - busy < kStayAwake) {
      if (io.poll() > 0) busy = Clock::now();
      if (io.stopped()) return;
    }
  }
}

}  // namespace

IoThreads::IoThreads(int count) {
  for (int i = 0; i < std::max(count, 1); ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& worker : workers_) {
    worker->thread = std::thread([io = &worker->io] {
      for (;;) {
        try {
          serve(*io);
          return;
        } catch (...) {
          // A completion handler failed; keep the thread serving the others.
        }
      }
    });
  }
}

IoThreads::~IoThreads() { finish(); }

boost::asio::io_context& IoThreads::next() {
  return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->io;
}

void IoThreads::finish() {
  // Every guard goes before the first join, so the contexts wind down side by side; a second call
  // finds nothing joinable.
  for (auto& worker : workers_) worker->work.reset();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

int defaultIoThreadCount() {
  // hardware_concurrency() may return 0 when unknown; the clamp then gives 2.
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
}

}  // namespace pw
