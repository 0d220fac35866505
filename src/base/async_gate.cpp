#include "base/async_gate.h"

#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pw {

namespace asio = boost::asio;

void AsyncGate::open() {
  std::map<uint64_t, std::function<void()>> wakers;
  {
    MutexLock lock(mu_);
    if (open_) return;
    open_ = true;
    wakers.swap(wakers_);
  }
  for (auto& [id, wake] : wakers) wake();
}

bool AsyncGate::isOpen() const {
  MutexLock lock(mu_);
  return open_;
}

asio::awaitable<void> AsyncGate::opened() {
  co_await openedBy(std::chrono::steady_clock::time_point::max());
}

asio::awaitable<bool> AsyncGate::openedWithin(std::chrono::steady_clock::duration limit) {
  co_return co_await openedBy(std::chrono::steady_clock::now() + limit);
}

asio::awaitable<bool> AsyncGate::openedBy(std::chrono::steady_clock::time_point until) {
  auto executor = co_await asio::this_coro::executor;
  // The wait is a timer's; open() ends it early by cancelling the timer on
  // the waiter's executor. Shared, so that a late wake-up finds it alive.
  auto timer = std::make_shared<asio::steady_timer>(executor, until);
  // No lock is held across a suspension or a co_return.
  std::optional<uint64_t> id = enlist(executor, timer);
  if (!id) co_return true;
  std::ignore = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return withdraw(*id);
}

std::optional<uint64_t> AsyncGate::enlist(const asio::any_io_executor& executor,
                                          const std::shared_ptr<asio::steady_timer>& timer) {
  MutexLock lock(mu_);
  if (open_) return std::nullopt;
  uint64_t id = ++nextId_;
  wakers_.emplace(id, [executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
  return id;
}

bool AsyncGate::withdraw(uint64_t id) {
  MutexLock lock(mu_);
  wakers_.erase(id);
  return open_;
}

}  // namespace pw
