// page-load: the add-in's files fetched as a browser opens a page: the first
// path (the page) on one connection, then the rest, in list order, over a
// few keep-alive connections (the first one reused), each taking the next
// path as soon as its previous answer is in. Every run opens new
// connections; the figure is the time from the first connect to the last
// byte. Every answer must be a 200 with the expected body size.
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

struct Load {
  int port = 0;
  std::chrono::milliseconds timeout{10000};
  const std::vector<PathEntry>* paths = nullptr;
  size_t next = 0;
  int errors = 0;
  std::string firstError;

  void connectFailed(beast::error_code ec) {
    if (errors++ == 0) firstError = "connect: " + ec.message();
  }

  void check(const Reply& reply, const PathEntry& entry) {
    std::string problem;
    if (reply.ec) {
      problem = reply.ec.message();
    } else if (reply.status != 200) {
      problem = "status " + std::to_string(reply.status);
    } else if (entry.size >= 0 && static_cast<long long>(reply.bodySize) != entry.size) {
      problem = "body of " + std::to_string(reply.bodySize) + " bytes";
    }
    if (problem.empty()) return;
    if (errors++ == 0) firstError = entry.path + ": " + problem;
  }
};

// Takes paths off the list over `stream` (the page's connection) or, when
// that is null, over a connection of its own.
asio::awaitable<void> loadOver(Load* load, std::shared_ptr<beast::tcp_stream> stream, WaitGroup* group) {
  beast::flat_buffer buffer;
  if (!stream) {
    stream = std::make_shared<beast::tcp_stream>(co_await asio::this_coro::executor);
    if (beast::error_code ec = co_await connectLoopback(*stream, load->port, load->timeout)) {
      load->connectFailed(ec);
      group->done();
      co_return;
    }
  }
  while (load->next < load->paths->size()) {
    const PathEntry& entry = (*load->paths)[load->next++];
    Reply reply = co_await httpGet(*stream, buffer, load->port, entry.path, load->timeout, false);
    load->check(reply, entry);
    if (reply.ec) break;  // this connection is done for; the others carry on
  }
  group->done();
}

asio::awaitable<void> oneRun(Load* load, int connections, double* wallMs) {
  auto executor = co_await asio::this_coro::executor;
  auto start = std::chrono::steady_clock::now();
  load->next = 0;

  auto page = std::make_shared<beast::tcp_stream>(executor);
  beast::flat_buffer buffer;
  if (beast::error_code ec = co_await connectLoopback(*page, load->port, load->timeout)) {
    load->connectFailed(ec);
    co_return;
  }
  const PathEntry& first = (*load->paths)[load->next++];
  Reply reply = co_await httpGet(*page, buffer, load->port, first.path, load->timeout, false);
  load->check(reply, first);
  if (reply.ec) co_return;

  WaitGroup group(executor);
  group.add(connections);
  asio::co_spawn(executor, loadOver(load, page, &group), asio::detached);
  for (int i = 1; i < connections; ++i) asio::co_spawn(executor, loadOver(load, nullptr, &group), asio::detached);
  co_await group.wait();
  *wallMs = msSince(start);
}

}  // namespace

int runPageLoad(const std::vector<std::string>& args) {
  FlagSet flags("page-load");
  int64_t& port = flags.defineInt("port", 0, "server port on 127.0.0.1");
  std::string& pathFile = flags.defineString("paths", "", "file of paths and sizes, the page first");
  int64_t& connections = flags.defineInt("connections", 6, "connections per run, the page's included");
  int64_t& runs = flags.defineInt("runs", 20, "number of runs");
  int64_t& timeoutMs = flags.defineInt("timeout-ms", 10000, "time limit of each connect and request");
  if (flags.parse(args)) return 2;
  std::vector<PathEntry> paths;
  if (!readPathList(pathFile, paths)) return 2;
  if (paths.empty() || port <= 0 || connections < 1 || runs < 1) {
    std::fprintf(stderr, "page-load: needs -port, a non-empty -paths, -connections and -runs of 1 or more\n");
    return 2;
  }

  asio::io_context io(1);
  Load load;
  load.port = static_cast<int>(port);
  load.timeout = std::chrono::milliseconds(timeoutMs);
  load.paths = &paths;
  std::vector<double> times;
  for (int64_t i = 0; i < runs && load.errors == 0; ++i) {
    double wallMs = -1;
    asio::co_spawn(io, oneRun(&load, static_cast<int>(connections), &wallMs), asio::detached);
    io.restart();
    io.run();
    if (wallMs >= 0) times.push_back(wallMs);
  }
  std::printf("runs %zu files %zu %s errors %d\n", times.size(), paths.size(), summarise(times).c_str(), load.errors);
  if (load.errors) {
    std::fprintf(stderr, "page-load: %d failed requests, first: %s\n", load.errors, load.firstError.c_str());
    return 1;
  }
  return 0;
}

}  // namespace pw::bench
