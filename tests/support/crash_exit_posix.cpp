#include <unistd.h>

#include "support/crash_exit.h"

namespace pw::test {

void crashNow() { ::_exit(kCrashExitCode); }

}  // namespace pw::test
