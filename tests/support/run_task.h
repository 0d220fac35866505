#ifndef PW_TESTS_SUPPORT_RUN_TASK_H_
#define PW_TESTS_SUPPORT_RUN_TASK_H_

// Runs a coroutine of the program's to its end from a test's own thread, on
// an I/O context of its own that one thread (this one) runs, as the
// server's I/O threads run theirs.

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace pw::test {

template <class T>
T runTask(boost::asio::awaitable<T> task) {
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    work.reset();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_RUN_TASK_H_
