#ifndef PW_BASE_BLOCKING_POOL_H_
#define PW_BASE_BLOCKING_POOL_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

namespace pw {

// The threads of the one pool of a service (and of a Shim made without
// one): file work and a running version check.
inline constexpr int kBlockingThreads = 2;

// The fixed few threads that may wait on a disk (first reads, looks, stores
// and their flushes) or run a version check, so that no thread that serves
// sockets ever does. Work is handed over and awaited (runOn in
// base/async.h); no thread waits for it meanwhile.
class BlockingPool {
 public:
  explicit BlockingPool(int threads) : pool_(static_cast<size_t>(threads)) {}
  // Runs join().
  ~BlockingPool() { join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  boost::asio::any_io_executor executor() { return pool_.get_executor(); }
  // Waits until the work handed over has run and ends the threads.
  void join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace pw

#endif  // PW_BASE_BLOCKING_POOL_H_
