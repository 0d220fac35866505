// The program's entry point: a thin shell over the command dispatch.
#include "main/dispatch.h"
#include "platform/system.h"

int main(int argc, char** argv) { return pw::runCommand(pw::sys::args(argc, argv)); }
