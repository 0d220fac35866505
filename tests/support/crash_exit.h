#ifndef PW_TESTS_SUPPORT_CRASH_EXIT_H_
#define PW_TESTS_SUPPORT_CRASH_EXIT_H_

namespace pw::test {

// The exit status of a process that crashNow() ended.
inline constexpr int kCrashExitCode = 86;

// Ends the process at once, as a kill would: no destructor, no handler, no
// buffered output written, nothing removed.
[[noreturn]] void crashNow();

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_CRASH_EXIT_H_
