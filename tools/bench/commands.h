#ifndef PW_TOOLS_BENCH_COMMANDS_H_
#define PW_TOOLS_BENCH_COMMANDS_H_

#include <string>
#include <vector>

namespace pw::bench {

// The benchmark's helper commands; each takes its arguments without the
// command word and returns the process's exit status.
int runUpstream(const std::vector<std::string>& args);   // slow_upstream.cpp
int runPageLoad(const std::vector<std::string>& args);   // page_load.cpp
int runMissBurst(const std::vector<std::string>& args);  // miss_burst.cpp
int runPipelineFlood(const std::vector<std::string>& args);  // pipeline_flood.cpp
int runHold(const std::vector<std::string>& args);       // idle_holder.cpp
int runStart(const std::vector<std::string>& args);      // start_probe.cpp
int runFreePorts(const std::vector<std::string>& args);  // free_ports.cpp
int runHash(const std::vector<std::string>& args);       // hash_speed.cpp

}  // namespace pw::bench

#endif  // PW_TOOLS_BENCH_COMMANDS_H_
