// The program with crash points armed, for crash tests only: the same
// libraries and command dispatch as quillfen-pagewick, plus a hook that ends
// the process at once, without any clean-up, at the point the environment
// names.
//
//   PW_CRASH_AT      the crash point's name; unset: never crash
//   PW_CRASH_DETAIL  only hits whose detail (a path) contains this text count
//   PW_CRASH_PASSES  how many counting hits to let through first (default 0)
//   PW_CRASH_TRACE   a file to which every hit is appended as "name\tdetail\n"
//                    before it is acted on
//
// The process ends with exit status kCrashExitCode, as a kill would end it:
// nothing is flushed or removed on the way.
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/crash_point.h"
#include "main/dispatch.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/crash_exit.h"

namespace {

struct Arming {
  std::string at;
  std::string detail;
  long passes = 0;
  pw::fs::AppendFile trace;
  bool tracing = false;
  std::mutex mu;  // over passes and the trace
};

Arming& arming() {
  static Arming* a = new Arming;  // never freed: the process ends by _Exit
  return *a;
}

void onCrashPoint(std::string_view name, std::string_view detail) {
  Arming& a = arming();
  std::lock_guard lock(a.mu);
  if (a.tracing) a.trace.write(std::string(name) + "\t" + std::string(detail) + "\n");
  if (name != a.at) return;
  if (!a.detail.empty() && detail.find(a.detail) == std::string_view::npos) return;
  if (a.passes-- > 0) return;
  pw::test::crashNow();
}

void armFromEnvironment() {
  Arming& a = arming();
  a.at = pw::sys::getenv("PW_CRASH_AT");
  a.detail = pw::sys::getenv("PW_CRASH_DETAIL");
  a.passes = std::strtol(pw::sys::getenv("PW_CRASH_PASSES").c_str(), nullptr, 10);
  if (std::string trace = pw::sys::getenv("PW_CRASH_TRACE"); !trace.empty()) a.tracing = !a.trace.open(trace);
  if (!a.at.empty() || a.tracing) pw::setCrashHook(onCrashPoint);
}

}  // namespace

int main(int argc, char** argv) {
  armFromEnvironment();
  int status = pw::runCommand(pw::sys::args(argc, argv));
  std::_Exit(status);
}
