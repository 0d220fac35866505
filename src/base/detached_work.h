#ifndef PW_BASE_DETACHED_WORK_H_
#define PW_BASE_DETACHED_WORK_H_

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "base/mutex.h"

namespace pw {

// Work handed to a pool that nobody awaits (a store that follows an answer,
// a look at the disk), counted, so that what it uses is kept until it has
// run: the owner waits for it before it goes.
//
// Thread safety: safe for use by many threads; `mu_` is a leaf lock held
// only to count.
class DetachedWork {
 public:
  DetachedWork() = default;
  DetachedWork(const DetachedWork&) = delete;
  DetachedWork& operator=(const DetachedWork&) = delete;

  // Runs `fn` on `executor` later; never waits.
  template <class Fn>
  void post(const boost::asio::any_io_executor& executor, Fn fn) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      ++running_;
    }
    boost::asio::post(executor, [this, fn = std::move(fn)]() mutable {
      fn();
      done();
    });
  }

  // Waits until every piece of work posted so far has run. Not on a thread
  // of the pool the work runs on.
  void wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (running_ > 0) idle_.wait(lock);
  }

 private:
  // Told under the lock: once the waiter may go on, nothing here is
  // touched any more.
  void done() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--running_ == 0) idle_.notifyAll();
  }

  Mutex mu_;
  CondVar idle_;
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace pw

#endif  // PW_BASE_DETACHED_WORK_H_
