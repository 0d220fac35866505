#ifndef PW_PLATFORM_PROXY_SCRIPT_WIN32_H_
#define PW_PLATFORM_PROXY_SCRIPT_WIN32_H_

#include <chrono>
#include <string>

#include "platform/proxy_system.h"

// Running a proxy script on Windows, bounded in time. WinHTTP runs a script
// to its end and cannot be stopped, and under some systems it runs it in the
// calling process: a script that loops would keep a core busy for good. So
// each run takes place in a process of its own (this program's executable,
// started for that alone), which is ended when its time is up. Internal to
// the platform layer.
namespace pw::http_detail {

// How long a script may take, its download included: within the version
// check's own time limit, with room left for the way that replaces it.
inline constexpr std::chrono::seconds kScriptTimeLimit{3};

// Runs the proxy script at `scriptUrl` (or, for "", the one that automatic
// detection finds) for the server of `query` ("http://host:port/").
ScriptAnswer runScriptApart(const std::string& scriptUrl, const std::wstring& query);

}  // namespace pw::http_detail

#endif  // PW_PLATFORM_PROXY_SCRIPT_WIN32_H_
