// hold: opens keep-alive connections, makes one request on each so that the
// server has served it and waits for the next one, and then leaves them
// idle until stopped (or until -max-seconds). It opens them a batch at a
// time so that a server's accept queue does not overflow. When all are
// open it writes the ready file; when stopped it prints how many the
// server closed meanwhile.
#include <algorithm>
#include <cstdio>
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

struct Holder {
  int port = 0;
  std::string path;
  std::chrono::milliseconds timeout{10000};
  int open = 0;
  int failed = 0;
  int closedByServer = 0;
  std::string firstError;
};

// Reads until the server closes the connection (it sends nothing unasked).
asio::awaitable<void> watchClose(Holder* holder, std::shared_ptr<beast::tcp_stream> stream) {
  char byte;
  beast::error_code ec;
  stream->expires_never();
  co_await stream->socket().async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  if (ec != asio::error::operation_aborted) ++holder->closedByServer;
}

asio::awaitable<void> openOne(Holder* holder, WaitGroup* group) {
  auto stream = std::make_shared<beast::tcp_stream>(co_await asio::this_coro::executor);
  beast::flat_buffer buffer;
  Reply reply;
  reply.ec = co_await connectLoopback(*stream, holder->port, holder->timeout);
  if (!reply.ec) reply = co_await httpGet(*stream, buffer, holder->port, holder->path, holder->timeout, false);
  if (!reply.ec && reply.status == 200 && reply.keepAlive) {
    ++holder->open;
    asio::co_spawn(stream->get_executor(), watchClose(holder, stream), asio::detached);
  } else if (holder->failed++ == 0) {
    holder->firstError = reply.ec ? reply.ec.message()
                                  : "status " + std::to_string(reply.status) + (reply.keepAlive ? "" : ", closed");
  }
  group->done();
}

asio::awaitable<void> openAll(Holder* holder, int count, int batch, std::string readyFile) {
  auto executor = co_await asio::this_coro::executor;
  for (int started = 0; started < count;) {
    int n = std::min(batch, count - started);
    WaitGroup group(executor);
    group.add(n);
    for (int i = 0; i < n; ++i) asio::co_spawn(executor, openOne(holder, &group), asio::detached);
    co_await group.wait();
    started += n;
  }
  writeWhole(readyFile, "open " + std::to_string(holder->open) + " failed " + std::to_string(holder->failed) + "\n");
}

}  // namespace

int runHold(const std::vector<std::string>& args) {
  FlagSet flags("hold");
  int64_t& port = flags.defineInt("port", 0, "server port on 127.0.0.1");
  int64_t& count = flags.defineInt("connections", 1000, "connections to hold");
  std::string& path = flags.defineString("path", "/index.html", "path requested once on each");
  std::string& readyFile = flags.defineString("ready-file", "", "written when all are open");
  int64_t& maxSeconds = flags.defineInt("max-seconds", 300, "let go after this long in any case");
  if (flags.parse(args)) return 2;
  if (port <= 0 || count < 1 || readyFile.empty()) {
    std::fprintf(stderr, "hold: needs -port, -connections of 1 or more and -ready-file\n");
    return 2;
  }

  asio::io_context io(1);
  Holder holder;
  holder.port = static_cast<int>(port);
  holder.path = path;
  asio::co_spawn(io, openAll(&holder, static_cast<int>(count), 64, readyFile), asio::detached);
  runUntilStopped(io, std::chrono::seconds(maxSeconds), nullptr);
  std::printf("open %d failed %d closed_by_server %d\n", holder.open, holder.failed, holder.closedByServer);
  if (holder.failed) std::fprintf(stderr, "hold: first failure: %s\n", holder.firstError.c_str());
  return holder.failed ? 1 : 0;
}

}  // namespace pw::bench
