// pw-bench: the helper programs of scripts/bench, one command each. They
// stand in for the distribution server, for a browser loading the add-in and
// for idle clients, and time a server's start; all on loopback, all bounded.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"

namespace {

constexpr const char* kUsage =
    "usage: pw-bench COMMAND [flags]   (COMMAND -h lists its flags)\n"
    "  upstream    static file server with a delay per file\n"
    "  page-load   loads a page's files over a few keep-alive connections, as a browser\n"
    "  miss-burst  one request per path, all at once, each on its own connection\n"
    "  pipeline    connections that pipeline many requests behind a slow one\n"
    "  hold        opens keep-alive connections and leaves them idle\n"
    "  start       times a command's start until its first 200 answer\n"
    "  free-ports  prints loopback ports that are free\n"
    "  hash        times the platform's SHA-256 on one core\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "upstream") return pw::bench::runUpstream(args);
  if (command == "page-load") return pw::bench::runPageLoad(args);
  if (command == "miss-burst") return pw::bench::runMissBurst(args);
  if (command == "pipeline") return pw::bench::runPipelineFlood(args);
  if (command == "hold") return pw::bench::runHold(args);
  if (command == "start") return pw::bench::runStart(args);
  if (command == "free-ports") return pw::bench::runFreePorts(args);
  if (command == "hash") return pw::bench::runHash(args);
  std::fprintf(stderr, "pw-bench: unknown command %s\n%s", command.c_str(), kUsage);
  return 2;
}
