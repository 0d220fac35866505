#ifndef PW_SERVER_IO_THREADS_H_
#define PW_SERVER_IO_THREADS_H_

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace pw {

// The threads that move the server's bytes, and only those: they parse,
// look up memory and write sockets, and never wait on a file (that is the
// blocking pool's). One io_context per thread, so that a connection lives on
// one thread and what it does there (reading, handlers, cache hits, writing)
// shares no lock and no queue with the other threads. Each context runs one
// handler at a time, which the sessions and the coroutines that wait on
// AsyncGates rely on. The number of threads is fixed when this is made. A
// thread that has just done work looks for more for a few microseconds
// before it sleeps (see io_threads.cpp).
class IoThreads {
 public:
  // Starts `count` threads (at least one).
  explicit IoThreads(int count);
  // Runs finish().
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  int size() const { return static_cast<int>(workers_.size()); }
  boost::asio::io_context& at(int i) { return workers_[static_cast<size_t>(i)]->io; }
  // The context for the next connection, each in turn.
  boost::asio::io_context& next();

  // Lets every thread end once its context has no work left (no socket,
  // timer or coroutine waiting there) and joins them. Everything served on
  // the threads must have been told to end first.
  void finish();

 private:
  struct Worker {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<unsigned> next_{0};
};

// The number of I/O threads for this machine: its processors, 2 to 4.
int defaultIoThreadCount();

}  // namespace pw

#endif  // PW_SERVER_IO_THREADS_H_
