// miss-burst: one GET per listed path, all at the same moment, each on a
// connection of its own. The connections are all opened first, so the
// figure (first request sent to last answer in) is the server's handling of
// that many concurrent requests, not connection set-up. Meanwhile it samples
// the thread count of the server process every millisecond.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "base/flags.h"
#include "commands.h"
#include "http_fetch.h"
#include "tool_support.h"
#include "wait_group.h"

namespace pw::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// State of one run, shared by pointer among the coroutines. They all run on the one thread inside
// io.run(), so the counters need no lock. threadsPeak stays -1 when no process is watched.
struct Burst {
  int port = 0;
  std::chrono::milliseconds timeout{30000};
  int ok = 0;
  int failed = 0;
  std::string firstError;
  std::map<std::string, int> tags;  // cache tag -> answers
  double slowestMs = 0;
  int threadsPeak = -1;
  bool running = true;
};

// The error is stored before done(), since burstAll reads it as soon as the group is complete.
asio::awaitable<void> connectOne(Burst* burst, beast::tcp_stream* stream, beast::error_code* ec, WaitGroup* group) {
  *ec = co_await connectLoopback(*stream, burst->port, burst->timeout);
  group->done();
}

asio::awaitable<void> requestOne(Burst* burst, beast::tcp_stream* stream, std::string path,
                                 std::chrono::steady_clock::time_point start, WaitGroup* group) {
  beast::flat_buffer buffer;
  Reply reply = co_await httpGet(*stream, buffer, burst->port, path, burst->timeout, false);
  // Failed requests count too. The start is common to the whole burst, so this is the time from
  // that moment to this answer, not from this request's own sending.
  burst->slowestMs = std::max(burst->slowestMs, msSince(start));
  if (!reply.ec && reply.status == 200) {
    ++burst->ok;
    ++burst->tags[reply.cacheTag.empty() ? "(none)" : reply.cacheTag];
  } else if (burst->failed++ == 0) {
    // Only the first request to fail leaves its text; later ones just raise the count.
    burst->firstError = path + ": " + (reply.ec ? reply.ec.message() : "status " + std::to_string(reply.status));
  }
  group->done();
}

asio::awaitable<void> sampleThreads(Burst* burst, int pid) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (burst->running) {
    burst->threadsPeak = std::max(burst->threadsPeak, threadCount(pid));
    tick.expires_after(std::chrono::milliseconds(1));
    beast::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> burstAll(Burst* burst, const std::vector<PathEntry>* paths, int pid, double* wallMs) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::unique_ptr<beast::tcp_stream>> streams;
  // Sized in full here, and the streams are held by unique_ptr, because the connect coroutines
  // keep pointers to both while the loop still adds streams.
  std::vector<beast::error_code> connectErrors(paths->size());
  WaitGroup connected(executor);
  // The whole count is added before the first coroutine starts, so no done() can come ahead of it.
  connected.add(static_cast<int>(paths->size()));
  for (size_t i = 0; i < paths->size(); ++i) {
    streams.push_back(std::make_unique<beast::tcp_stream>(executor));
    asio::co_spawn(executor, connectOne(burst, streams.back().get(), &connectErrors[i], &connected), asio::detached);
  }
  co_await connected.wait();
  for (size_t i = 0; i < paths->size(); ++i) {
    if (connectErrors[i] && burst->failed++ == 0) burst->firstError = "connect: " + connectErrors[i].message();
  }
  // One failed connect calls off the burst: no request is sent and wallMs keeps the caller's -1.
  // With 3 of 50 connects refused, the result is ok 0, failed 3.
  if (burst->failed) co_return;

  // Sampling begins with the connections already open, so the peak includes threads the server
  // holds for them.
  if (pid > 0) asio::co_spawn(executor, sampleThreads(burst, pid), asio::detached);
  WaitGroup answered(executor);
  answered.add(static_cast<int>(paths->size()));
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < paths->size(); ++i) {
    asio::co_spawn(executor, requestOne(burst, streams[i].get(), (*paths)[i].path, start, &answered), asio::detached);
  }
  co_await answered.wait();
  *wallMs = msSince(start);
  // Lets sampleThreads leave its loop after its current tick; until it ends, io.run() cannot
  // return.
  burst->running = false;
}

}  // namespace

// Returns 2 when the arguments or the path list cannot be used, 1 when a connect or request
// failed, and 0 otherwise. The result line is printed in the last two cases.
int runMissBurst(const std::vector<std::string>& args) {
  FlagSet flags("miss-burst");
  int64_t& port = flags.defineInt("port", 0, "server port on 127.0.0.1");
  std::string& pathFile = flags.defineString("paths", "", "file of paths, one request each");
  int64_t& pid = flags.defineInt("watch-pid", 0, "server process whose threads are counted");
  int64_t& timeoutMs = flags.defineInt("timeout-ms", 30000, "time limit of each connect and request");
  if (flags.parse(args)) return 2;
  std::vector<PathEntry> paths;
  if (!readPathList(pathFile, paths)) return 2;
  if (paths.empty() || port <= 0) {
    std::fprintf(stderr, "miss-burst: needs -port and a non-empty -paths\n");
    return 2;
  }

  asio::io_context io(1);
  Burst burst;
  burst.port = static_cast<int>(port);
  burst.timeout = std::chrono::milliseconds(timeoutMs);
  // Counted before any connection is opened, as the base to compare the peak with.
  int threadsBefore = pid > 0 ? threadCount(static_cast<int>(pid)) : -1;
  double wallMs = -1;
  asio::co_spawn(io, burstAll(&burst, &paths, static_cast<int>(pid), &wallMs), asio::detached);
  io.run();

  std::string tags;
  // Two untagged answers and one tagged HIT give " tag_(none) 2 tag_HIT 1"; the map keeps the tags
  // sorted.
  for (const auto& [tag, count] : burst.tags) tags += " tag_" + tag + " " + std::to_string(count);
  std::printf("requests %zu ok %d failed %d wall_ms %.2f slowest_ms %.2f threads_before %d threads_peak %d%s\n",
              paths.size(), burst.ok, burst.failed, wallMs, burst.slowestMs, threadsBefore, burst.threadsPeak,
              tags.c_str());
  if (burst.failed) {
    std::fprintf(stderr, "miss-burst: %d failed requests, first: %s\n", burst.failed, burst.firstError.c_str());
    return 1;
  }
  return 0;
}

}  // namespace pw::bench
