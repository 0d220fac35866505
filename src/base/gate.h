#ifndef PW_BASE_GATE_H_
#define PW_BASE_GATE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pw {

// A one-shot gate: closed until open() is called, then open for good.
// Waiting on an open gate returns at once. Safe for use by many threads.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool isOpen() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // Waits at most `d`; true when the gate is open.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return open_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace pw

#endif  // PW_BASE_GATE_H_
