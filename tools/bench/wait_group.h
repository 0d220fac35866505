#ifndef PW_TOOLS_BENCH_WAIT_GROUP_H_
#define PW_TOOLS_BENCH_WAIT_GROUP_H_

#include <boost/asio.hpp>

namespace pw::bench {

// Lets one coroutine wait until a number of others have called done(). For
// a single-threaded io_context only.
class WaitGroup {
 public:
  explicit WaitGroup(boost::asio::any_io_executor executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  void add(int n) { pending_ += n; }
  void done() {
    if (--pending_ == 0) timer_.cancel();
  }
  boost::asio::awaitable<void> wait() {
    while (pending_ > 0) {
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

 private:
  boost::asio::steady_timer timer_;
  int pending_ = 0;
};

}  // namespace pw::bench

#endif  // PW_TOOLS_BENCH_WAIT_GROUP_H_
