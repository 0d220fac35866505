// pipeline: many connections at once, each sending one slow request (a miss
// behind a slow upstream) and then a long run of quick requests pipelined
// behind it, as a client may to make a server read ahead while it waits.
// Every answer is read. Meanwhile the resident size of the server process is
// sampled, so that what the waiting connections hold shows as its peak.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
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

// Shared through a plain pointer by the coroutines of one flood. They all run on the single thread
// inside io.run(), so the counters need no lock; a second thread running the io_context would
// break that.
struct Flood {
  int port = 0;
  std::chrono::milliseconds timeout{60000};
  long long answered = 0;
  int failed = 0;
  std::string firstError;
  // Stays -1 when no process is watched.
  long rssPeakKb = -1;
  // Keeps sampleResidentSize going. Until it is cleared the sampler keeps re-arming its timer, and
  // io.run() cannot return.
  bool running = true;
};

// No Connection header is sent: HTTP/1.1 keeps the connection open by default, which the requests
// pipelined behind this one rely on.
std::string getRequest(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Counts the replies in what one connection reads: each begins with a
// status line, and the benchmark's bodies hold no "/" or ".".
class ReplyCounter {
 public:
  // Searches the tail of the previous read joined to the new bytes, so a mark split between reads
  // is still found: "HTTP/" ending one read and "1.1 200" opening the next make a whole mark only
  // once joined.
  long long add(std::string_view bytes) {
    std::string text = carry_ + std::string(bytes);
    long long n = 0;
    for (size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + 1)) ++n;
    carry_ = text.substr(text.size() > kMark.size() ? text.size() - (kMark.size() - 1) : 0);
    return n;
  }

 private:
  static constexpr std::string_view kMark = "HTTP/1.1 ";
  std::string carry_;
};

// The slow request, then the quick ones: one block shared by every
// connection.
asio::awaitable<void> writeRequests(beast::tcp_stream* stream, std::string slow,
                                    std::shared_ptr<const std::string> pipelined) {
  beast::error_code ec;
  // The slow request has to go out first, since its pending answer is what the quick ones queue
  // behind.
  co_await asio::async_write(*stream, asio::buffer(slow), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await asio::async_write(*stream, asio::buffer(*pipelined), asio::redirect_error(asio::use_awaitable, ec));
}

// Every way out calls group->done() once, to match the add() in floodAll; a missed call would
// leave floodAll waiting.
asio::awaitable<void> floodOne(Flood* flood, std::string slowPath, std::shared_ptr<const std::string> pipelined,
                               long long expected, WaitGroup* group) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  beast::error_code ec = co_await connectLoopback(stream, flood->port, flood->timeout);
  auto fail = [&](const std::string& why) {
    // Only the first failure's text is kept; later ones just raise the count.
    if (flood->failed++ == 0) flood->firstError = why;
  };
  if (ec) {
    fail("connect: " + ec.message());
    group->done();
    co_return;
  }
  // Set once and not renewed per read, so it bounds the whole exchange, however steadily the
  // answers trickle in.
  stream.expires_after(flood->timeout);
  // Writing runs beside the reading loop. If all requests were written first, a server that stops
  // reading until its answers are taken would leave both sides waiting on full socket buffers.
  asio::co_spawn(executor, writeRequests(&stream, getRequest(slowPath), pipelined), asio::detached);
  ReplyCounter counter;
  long long got = 0;
  std::vector<char> chunk(64 << 10);
  // The number of answers ends the loop, because a keep-alive server does not close the connection
  // after the last one.
  while (got < expected) {
    size_t n = co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    got += counter.add(std::string_view(chunk.data(), n));
    if (ec) break;
  }
  // Answers received before a failure count too.
  flood->answered += got;
  if (got < expected) {
    fail(slowPath + ": " + std::to_string(got) + " of " + std::to_string(expected) + " answers (" + ec.message() + ")");
  }
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  group->done();
}

// The first sample is taken before any wait, then one about every 10 ms, so a shorter spike can be
// missed. The loop ends at the first tick after running is cleared.
asio::awaitable<void> sampleResidentSize(Flood* flood, int pid) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (flood->running) {
    flood->rssPeakKb = std::max(flood->rssPeakKb, residentKb(pid));
    tick.expires_after(std::chrono::milliseconds(10));
    beast::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> floodAll(Flood* flood, const std::vector<PathEntry>* slow, std::string quick, int connections,
                               long long bytes, int pid, double* wallMs) {
  auto executor = co_await asio::this_coro::executor;
  auto pipelined = std::make_shared<std::string>();
  long long perConnection = 1;  // the slow request
  // Appends whole requests until the block reaches the asked size, so it may overshoot by less
  // than one request. For /index.html a request is 45 bytes; 2097152 bytes take 46604 of them
  // (2097180 bytes), and perConnection becomes 46605 with the slow one.
  for (const std::string request = getRequest(quick); static_cast<long long>(pipelined->size()) < bytes;) {
    *pipelined += request;
    ++perConnection;
  }
  if (pid > 0) asio::co_spawn(executor, sampleResidentSize(flood, pid), asio::detached);
  WaitGroup done(executor);
  // The full count is added before any connection starts, so an early finisher cannot bring it to
  // zero while others are still to be spawned.
  done.add(connections);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < connections; ++i) {
    // Wraps round the list: with three slow paths, connections 0, 3 and 6 share the first.
    const std::string& path = (*slow)[static_cast<size_t>(i) % slow->size()].path;
    asio::co_spawn(executor, floodOne(flood, path, pipelined, perConnection, &done), asio::detached);
  }
  co_await done.wait();
  *wallMs = msSince(start);
  flood->running = false;
}

}  // namespace

// Returns 2 for bad arguments, 1 when any connection failed and 0 otherwise; the figures are
// printed even after failures.
int runPipelineFlood(const std::vector<std::string>& args) {
  FlagSet flags("pipeline");
  int64_t& port = flags.defineInt("port", 0, "server port on 127.0.0.1");
  std::string& slowFile = flags.defineString("slow-paths", "", "file of slow paths, one per connection in turn");
  std::string& quick = flags.defineString("quick-path", "/index.html", "the path pipelined behind the slow one");
  int64_t& connections = flags.defineInt("connections", 200, "connections at once");
  int64_t& bytes = flags.defineInt("pipelined-bytes", 2 << 20, "bytes of requests each connection sends");
  int64_t& pid = flags.defineInt("watch-pid", 0, "server process whose resident size is sampled");
  int64_t& timeoutMs = flags.defineInt("timeout-ms", 60000, "time limit of each connection's exchange");
  if (flags.parse(args)) return 2;
  std::vector<PathEntry> slow;
  if (!readPathList(slowFile, slow)) return 2;
  if (slow.empty() || port <= 0 || connections <= 0) {
    std::fprintf(stderr, "pipeline: needs -port, -connections and a non-empty -slow-paths\n");
    return 2;
  }

  asio::io_context io(1);
  Flood flood;
  flood.port = static_cast<int>(port);
  flood.timeout = std::chrono::milliseconds(timeoutMs);
  // Read before the first connection opens, as the baseline to compare the peak with.
  long rssBefore = pid > 0 ? residentKb(static_cast<int>(pid)) : -1;
  double wallMs = -1;
  asio::co_spawn(io, floodAll(&flood, &slow, quick, static_cast<int>(connections), bytes, static_cast<int>(pid), &wallMs),
                 asio::detached);
  // Returns once the connections and the sampler have ended, so the locals they point to must live
  // until here.
  io.run();

  std::printf("connections %lld answered %lld failed %d wall_ms %.0f rss_before_kb %ld rss_peak_kb %ld\n",
              static_cast<long long>(connections), flood.answered, flood.failed, wallMs, rssBefore, flood.rssPeakKb);
  if (flood.failed) {
    std::fprintf(stderr, "pipeline: %d connections failed, first: %s\n", flood.failed, flood.firstError.c_str());
    return 1;
  }
  return 0;
}

}  // namespace pw::bench
