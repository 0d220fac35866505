#include <windows.h>

#include <cstdlib>

#include "support/crash_exit.h"

namespace pw::test {

// TerminateProcess, as the system's own kill: no DLL is told, no handle
// flushed by the program.
void crashNow() {
  ::TerminateProcess(::GetCurrentProcess(), kCrashExitCode);
  std::abort();  // not reached: the call does not return for this process
}

}  // namespace pw::test
