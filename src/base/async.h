#ifndef PW_BASE_ASYNC_H_
#define PW_BASE_ASYNC_H_

// Coroutines on Asio executors wait for work that runs elsewhere in one of
// two ways: work that blocks runs on an executor of its own (a small pool),
// and an operation that reports through a callback on a thread of its own
// (the HTTP client) is awaited through that callback. Either way no thread
// waits, and the coroutine resumes on its own executor.
//
// Await into a variable, never inside a condition: GCC 12 compiles
// `if (co_await f(x))` in a coroutine so that `x`, a parameter, is read from
// the caller's stack instead of the coroutine's frame. And never hand a
// function object that owns something (a lambda capturing by value) to a
// coroutine as a temporary inside a co_await: GCC 12 destroys that temporary
// twice. Make the task first (`auto task = runOn(...)`), then await it.

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pw {

// Runs `fn` on `executor` and resumes the awaiting coroutine with its result
// (or its exception) on the coroutine's own executor.
template <class Executor, class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> runOn(Executor executor, Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  // `fn` stays in this frame; what is spawned only refers to it.
  auto run = [&fn]() -> boost::asio::awaitable<Result> { co_return fn(); };
  co_return co_await boost::asio::co_spawn(executor, run, boost::asio::use_awaitable);
}

// Calls `start(report)`, where `report(T)` is to be called exactly once, from
// any thread; resumes the awaiting coroutine with that value on the
// coroutine's own executor.
template <class T, class Start>
boost::asio::awaitable<T> awaitReport(Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      [](auto handler, Start begin) {
        // The report is copyable (a std::function may hold it); the handler
        // is not, so it is shared.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        begin([shared](T value) {
          auto executor = boost::asio::get_associated_executor(*shared);
          boost::asio::post(executor,
                            [shared, value = std::move(value)]() mutable { std::move(*shared)(std::move(value)); });
        });
      },
      boost::asio::use_awaitable, std::move(start));
}

}  // namespace pw

#endif  // PW_BASE_ASYNC_H_
