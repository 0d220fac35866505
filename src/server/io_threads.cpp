/*
 * Runs a fixed set of threads, each driving its own io_context until finish() drops the work
 * guards and joins them.
 */
#include "server/io_threads.h"

#include <algorithm>

namespace pw {

IoThreads::IoThreads(int count) {
  for (int i = 0; i < std::max(count, 1); ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& worker : workers_) {
    worker->thread = std::thread([io = &worker->io] {
      for (;;) {
        try {
          io->run();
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
