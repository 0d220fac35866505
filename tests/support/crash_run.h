#ifndef PW_TESTS_SUPPORT_CRASH_RUN_H_
#define PW_TESTS_SUPPORT_CRASH_RUN_H_

// Driving the program with armed crash points (quillfen-pagewick-crash, see
// crash_main.cpp) from crash tests:
//
//   std::vector<CrashHit> hits = readTrace(traceFile);   // after a traced run
//   for (const CrashTarget& t : crashTargets(hits)) {
//     ProcessResult r = runProgram(args, armedAt(t));   // ends at that point
//     EXPECT_EQ(r.exitCode, kCrashExitCode);
//     ... check what is left on disk, run again, check again ...
//   }

#include <string>
#include <vector>

#include "support/crash_exit.h"
#include "support/process.h"

namespace pw::test {

// One crash point that a run passed, in the order they were passed.
struct CrashHit {
  std::string name;
  std::string detail;
};

// A place to crash: the `passes`-th pass (from 0) of the point `name`.
struct CrashTarget {
  std::string name;
  int passes = 0;
  std::string detail;  // what the traced run touched there, for messages
};

// Options that run the crash program, tracing every hit to `traceFile`.
ProcessOptions traced(const std::string& traceFile, ProcessOptions base = {});
// Options that run the crash program, ending it at `target`.
ProcessOptions armedAt(const CrashTarget& target, ProcessOptions base = {});

// The hits of a traced run, in order.
std::vector<CrashHit> readTrace(const std::string& traceFile);
// Every hit as a target: each point name with the count of its earlier passes.
std::vector<CrashTarget> crashTargets(const std::vector<CrashHit>& hits);

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_CRASH_RUN_H_
