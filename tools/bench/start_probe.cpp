// start: runs a server command several times and measures, each time, from
// just before the fork until the first 200 answer to a GET of one path (and,
// with -expect, one whose body holds a text). The command is given after
// "--"; it runs in a process group of its own, pinned to -cpus, with its
// output appended to -log, and is stopped (SIGTERM, then SIGKILL) after each
// run, before the port is waited free for the next.
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/flags.h"
#include "commands.h"
#include "tool_support.h"

namespace pw::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The running command's process group, for the signal handler.
volatile pid_t gChild = 0;

void stopOnSignal(int) {
  if (gChild > 0) kill(-gChild, SIGTERM);
  _exit(130);
}

// "0-3" or "0,2,4-7"; nullopt when malformed.
std::optional<cpu_set_t> parseCpuList(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    char* end = nullptr;
    long first = std::strtol(item.c_str(), &end, 10);
    long last = first;
    if (*end == '-') last = std::strtol(end + 1, &end, 10);
    if (item.empty() || *end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) return std::nullopt;
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return set;
}

pid_t spawn(const std::vector<std::string>& command, const std::optional<cpu_set_t>& cpus, const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  if (cpus) sched_setaffinity(0, sizeof *cpus, &*cpus);
  int in = open("/dev/null", O_RDONLY);
  int out = open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in >= 0) dup2(in, 0);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  execvp(argv[0], argv.data());
  _exit(127);
}

// Stops the command's process group and reaps it: SIGTERM, and SIGKILL when
// it is still there after 5 s.
void stop(pid_t pid) {
  kill(-pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(-pid, SIGKILL);  // any member of the group that outlived its leader
  gChild = 0;
}

// One GET on `socket`, connecting it first when it is closed. The answer's
// status and body; status 0 when there was none.
struct Answer {
  int status = 0;
  std::string body;
};

Answer ask(asio::io_context& io, std::optional<tcp::socket>& socket, beast::flat_buffer& buffer, int port,
           const std::string& path, Clock::time_point deadline) {
  beast::error_code ec;
  if (!socket) {
    socket.emplace(io);
    socket->connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
    if (ec) {
      socket.reset();
      return {};
    }
    socket->set_option(tcp::no_delay(true), ec);
    buffer.clear();
  }
  // A server that accepted but does not answer must not hold the probe
  // past its deadline.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  timeval limit{static_cast<time_t>(std::max<long long>(left, 1000) / 1000000),
                static_cast<suseconds_t>(std::max<long long>(left, 1000) % 1000000)};
  setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  http::request<http::empty_body> request{http::verb::get, path, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(*socket, request, ec);
  http::response<http::string_body> response;
  if (!ec) http::read(*socket, buffer, response, ec);
  if (ec) {
    socket.reset();
    return {};
  }
  if (!response.keep_alive()) socket.reset();
  return {static_cast<int>(response.result_int()), std::move(response.body())};
}

bool portFree(int port) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  return ec == asio::error::connection_refused;
}

}  // namespace

int runStart(const std::vector<std::string>& args) {
  FlagSet flags("start");
  int64_t& port = flags.defineInt("port", 0, "port on 127.0.0.1 that the command serves");
  std::string& path = flags.defineString("path", "/index.html", "path to GET");
  std::string& expect = flags.defineString("expect", "", "text the answer's body must hold");
  std::string& cpuList = flags.defineString("cpus", "", "CPUs to run the command on (taskset's list form)");
  int64_t& runs = flags.defineInt("runs", 5, "number of runs");
  int64_t& pollUs = flags.defineInt("poll-us", 200, "pause between two attempts");
  int64_t& timeoutMs = flags.defineInt("timeout-ms", 60000, "time limit of each run");
  std::string& freshDir = flags.defineString("fresh-dir", "", "directory removed before each run");
  std::string& freshFrom = flags.defineString("fresh-from", "", "directory copied to -fresh-dir before each run");
  std::string& log = flags.defineString("log", "", "file the command's output is appended to");
  if (flags.parse(args)) return 2;
  const std::vector<std::string>& command = flags.args();
  std::optional<cpu_set_t> cpus;
  if (!cpuList.empty() && !(cpus = parseCpuList(cpuList))) {
    std::fprintf(stderr, "start: bad -cpus %s\n", cpuList.c_str());
    return 2;
  }
  if (port <= 0 || command.empty() || runs < 1) {
    std::fprintf(stderr, "start: needs -port, -runs of 1 or more and a command after --\n");
    return 2;
  }
  if (!portFree(static_cast<int>(port))) {
    std::fprintf(stderr, "start: something already answers on 127.0.0.1:%lld\n", static_cast<long long>(port));
    return 1;
  }
  signal(SIGINT, stopOnSignal);
  signal(SIGTERM, stopOnSignal);

  asio::io_context io;
  std::vector<double> times;
  for (int64_t run = 0; run < runs; ++run) {
    if (!freshDir.empty()) std::filesystem::remove_all(freshDir);
    if (!freshDir.empty() && !freshFrom.empty()) {
      std::error_code ec;
      std::filesystem::copy(freshFrom, freshDir, std::filesystem::copy_options::recursive, ec);
      if (ec) {
        std::fprintf(stderr, "start: copying %s: %s\n", freshFrom.c_str(), ec.message().c_str());
        return 1;
      }
    }
    auto start = Clock::now();
    auto deadline = start + std::chrono::milliseconds(timeoutMs);
    pid_t pid = spawn(command, cpus, log);
    if (pid < 0) {
      std::perror("start: fork");
      return 1;
    }
    gChild = pid;
    std::optional<tcp::socket> socket;
    beast::flat_buffer buffer;
    std::string failure;
    for (;;) {
      Answer answer = ask(io, socket, buffer, static_cast<int>(port), path, deadline);
      if (answer.status == 200 && answer.body.find(expect) != std::string::npos) break;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        failure = "the command ended (status " + std::to_string(WEXITSTATUS(status)) + ") before answering";
        break;
      }
      if (Clock::now() > deadline) {
        failure = "no matching 200 answer within " + std::to_string(timeoutMs) + " ms";
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(pollUs));
    }
    double ms = msSince(start);
    socket.reset();
    stop(pid);
    if (!failure.empty()) {
      std::fprintf(stderr, "start: run %lld: %s\n", static_cast<long long>(run + 1), failure.c_str());
      return 1;
    }
    times.push_back(ms);
    auto freeBy = Clock::now() + std::chrono::seconds(5);
    while (!portFree(static_cast<int>(port)) && Clock::now() < freeBy) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::string all;
  for (double t : times) all += (all.empty() ? "" : ",") + std::to_string(t).substr(0, std::to_string(t).find('.') + 3);
  std::printf("runs %zu %s all_ms %s\n", times.size(), summarise(times).c_str(), all.c_str());
  return 0;
}

}  // namespace pw::bench
