/*
 * Loads request lists, condenses timings into a line of text, writes results to disk, runs an
 * event loop up to a deadline and reads process figures from /proc. The functions share no state
 * and can be called in any order. File errors come back as false or -1, and only readPathList also
 * prints a message.
 */
#include "tool_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pw::bench {

bool readPathList(const std::string& file, std::vector<PathEntry>& out) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "pw-bench: cannot read %s\n", file.c_str());
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    PathEntry entry;
    if (!(fields >> entry.path)) continue;
    // A failed extraction can overwrite the default with 0, so -1 is put back.
    if (!(fields >> entry.size)) entry.size = -1;
    out.push_back(std::move(entry));
  }
  return true;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string summarise(std::vector<double> ms) {
  double median = 0, low = 0, high = 0;
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    size_t n = ms.size();
    // An even count averages the middle pair: 1, 2, 3, 10 gives 2.5.
    median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
    low = ms.front();
    high = ms.back();
  }
  char text[128];
  std::snprintf(text, sizeof text, "median_ms %.2f min_ms %.2f max_ms %.2f", median, low, high);
  return text;
}

bool writeWhole(const std::string& file, const std::string& text) {
  const std::string temporary = file + ".part";
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, file, ec);
  return !ec;
}

void runUntilStopped(boost::asio::io_context& io, std::chrono::seconds limit, const std::function<void()>& onStop) {
  auto stop = [&] {
    if (onStop) onStop();
    io.stop();
  };
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { stop(); });
  boost::asio::steady_timer lifetime(io, limit);
  lifetime.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) stop();
  });
  // The two pending waits keep run() from returning early when `io` has no other work.
  io.run();
}

namespace {

// The number after `name` in /proc/PID/status; -1 when it cannot be read.
long statusFigure(int pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matches only at the line start; atol skips the padding and stops at the unit, so "VmRSS:
    // 5120 kB" gives 5120.
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
  }
  return -1;
}

}  // namespace

int threadCount(int pid) { return static_cast<int>(statusFigure(pid, "Threads:")); }

long residentKb(int pid) { return statusFigure(pid, "VmRSS:"); }

}  // namespace pw::bench
