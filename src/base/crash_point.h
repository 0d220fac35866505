#ifndef PW_BASE_CRASH_POINT_H_
#define PW_BASE_CRASH_POINT_H_

#include <string_view>

// Named points at which a crash test may end the process at once, as a kill
// or a power cut would. Steps that leave something on disk that a later run
// must finish or undo call crashPoint() right after the step; `detail` names
// what the step touched (a path).
//
// Nothing happens unless a hook is installed, and only the test executable
// installs one (tests/support/crash_main.cpp); the shipped program never
// does, so a crash point costs it one atomic load.
namespace pw {

using CrashHook = void (*)(std::string_view name, std::string_view detail);

void crashPoint(std::string_view name, std::string_view detail = {});

// Installs the hook for the whole process (nullptr removes it).
void setCrashHook(CrashHook hook);

}  // namespace pw

#endif  // PW_BASE_CRASH_POINT_H_
