#ifndef PW_BASE_ASYNC_GATE_H_
#define PW_BASE_ASYNC_GATE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/mutex.h"

namespace pw {

// A one-shot gate that coroutines wait on without holding a thread: closed
// until open(), then open for good. A waiting coroutine resumes on its own
// executor, which must run one handler at a time (an io_context run by one
// thread, or a strand): the wake-up is posted there and must not overtake
// the start of the wait. Safe for use by many threads.
class AsyncGate {
 public:
  AsyncGate() = default;
  AsyncGate(const AsyncGate&) = delete;
  AsyncGate& operator=(const AsyncGate&) = delete;

  // Opens the gate and wakes every waiter; later calls do nothing.
  void open() EXCLUDES(mu_);
  bool isOpen() const EXCLUDES(mu_);

  // Resumes once the gate is open.
  boost::asio::awaitable<void> opened();
  // Resumes once the gate is open (true) or `limit` has passed (false).
  boost::asio::awaitable<bool> openedWithin(std::chrono::steady_clock::duration limit);

 private:
  boost::asio::awaitable<bool> openedBy(std::chrono::steady_clock::time_point until);
  // Registers the wake-up of a waiter's timer; none when the gate is open.
  std::optional<uint64_t> enlist(const boost::asio::any_io_executor& executor,
                                 const std::shared_ptr<boost::asio::steady_timer>& timer) EXCLUDES(mu_);
  // Unregisters it; whether the gate is open.
  bool withdraw(uint64_t id) EXCLUDES(mu_);

  mutable Mutex mu_;
  bool open_ GUARDED_BY(mu_) = false;
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::function<void()>> wakers_ GUARDED_BY(mu_);  // of the coroutines waiting
};

}  // namespace pw

#endif  // PW_BASE_ASYNC_GATE_H_
