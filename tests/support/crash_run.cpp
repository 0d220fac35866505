#include "support/crash_run.h"

#include <map>

#include "support/temp_dir.h"

namespace pw::test {

ProcessOptions traced(const std::string& traceFile, ProcessOptions base) {
  base.program = PW_CRASH_PROGRAM_PATH;
  base.set.emplace_back("PW_CRASH_TRACE", traceFile);
  return base;
}

ProcessOptions armedAt(const CrashTarget& target, ProcessOptions base) {
  base.program = PW_CRASH_PROGRAM_PATH;
  base.set.emplace_back("PW_CRASH_AT", target.name);
  base.set.emplace_back("PW_CRASH_PASSES", std::to_string(target.passes));
  return base;
}

std::vector<CrashHit> readTrace(const std::string& traceFile) {
  std::vector<CrashHit> hits;
  const std::string text = readAll(traceFile);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line cut short by the crash
    std::string line = text.substr(start, end - start);
    size_t tab = line.find('\t');
    if (tab != std::string::npos) hits.push_back({line.substr(0, tab), line.substr(tab + 1)});
    start = end + 1;
  }
  return hits;
}

std::vector<CrashTarget> crashTargets(const std::vector<CrashHit>& hits) {
  std::map<std::string, int> seen;
  std::vector<CrashTarget> targets;
  for (const CrashHit& hit : hits) targets.push_back({hit.name, seen[hit.name]++, hit.detail});
  return targets;
}

}  // namespace pw::test
