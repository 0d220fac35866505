#ifndef PW_TESTS_SUPPORT_ASYNC_WAIT_H_
#define PW_TESTS_SUPPORT_ASYNC_WAIT_H_

// Waits of test handlers that run as tasks on the server's I/O threads and
// so must not block a thread.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/async_gate.h"
#include "base/context.h"

namespace pw::test {

// Resumes once `ctx` has been cancelled (true) or `limit` has passed (false).
inline boost::asio::awaitable<bool> contextEnded(Context ctx, std::chrono::milliseconds limit) {
  AsyncGate ended;
  DoneCallback wake = ctx.onDone([&] { ended.open(); });
  bool done = co_await ended.openedWithin(limit);
  co_return done;
}

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_ASYNC_WAIT_H_
