// The program's entry point: a thin shell over the command dispatch.
#include <cstdlib>

#include "main/dispatch.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  int status = pw::runCommand(pw::sys::args(argc, argv));
  // The tasks of `serve` are not awaited and may still be
  // running, so the process ends without static destructors pulling what
  // they use from under them.
  std::_Exit(status);
}
