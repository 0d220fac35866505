#ifndef PW_TOOLS_BENCH_TOOL_SUPPORT_H_
#define PW_TOOLS_BENCH_TOOL_SUPPORT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace pw::bench {

// A file of request paths, one a line, each optionally followed by a space
// and the body size to expect. Blank lines are skipped.
struct PathEntry {
  std::string path;
  long long size = -1;  // -1: not checked
};
bool readPathList(const std::string& file, std::vector<PathEntry>& out);

// Milliseconds from `start` until now, on the monotonic clock.
double msSince(std::chrono::steady_clock::time_point start);

// "median_ms M min_ms A max_ms B" of the figures (all 0 when empty).
std::string summarise(std::vector<double> ms);

// Writes `text` to `file` through a temporary name and a rename, so that a
// script polling for the file never reads half of it.
bool writeWhole(const std::string& file, const std::string& text);

// Runs `io` until SIGINT or SIGTERM arrives or `limit` has passed, whichever
// is first, and then calls `onStop` (may be empty) before it stops `io`.
void runUntilStopped(boost::asio::io_context& io, std::chrono::seconds limit, const std::function<void()>& onStop);

// The "Threads:" figure of /proc/PID/status; -1 when it cannot be read.
int threadCount(int pid);
// The "VmRSS:" figure of /proc/PID/status in KiB; -1 when it cannot be read.
long residentKb(int pid);

}  // namespace pw::bench

#endif  // PW_TOOLS_BENCH_TOOL_SUPPORT_H_
