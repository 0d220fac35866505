#ifndef PW_PLATFORM_PROCESS_WIN32_H_
#define PW_PLATFORM_PROCESS_WIN32_H_

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Starting child processes on Windows, for the platform layer's own uses
// (the background service, a proxy script run apart).
namespace pw::win {

// The null device, opened for reading and writing, inheritable.
HANDLE openNullDevice();

// The caller's environment block with the variable `name` set to `value`,
// or removed when `value` is empty, as CreateProcessW takes it.
std::vector<wchar_t> environmentWith(std::wstring_view name, std::wstring_view value);

// A child's standard streams, and one more handle it inherits (or null).
struct ChildStreams {
  HANDLE input = nullptr;
  HANDLE output = nullptr;  // its standard output and error
  HANDLE extra = nullptr;
};

// Starts `program` with the command line `line` (the program first) and the
// environment block `env`, with `flags` for CreateProcessW; it inherits the
// handles of `streams` and no other. `dir` "" for the caller's.
std::error_code createChild(const std::wstring& program, std::wstring line, std::vector<wchar_t>& env,
                            const ChildStreams& streams, DWORD flags, const std::wstring& dir,
                            PROCESS_INFORMATION& pi);

}  // namespace pw::win

#endif  // PW_PLATFORM_PROCESS_WIN32_H_
