#include "platform/proxy_script_win32.h"

#include <windows.h>
#include <shellapi.h>
#include <winhttp.h>

#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "platform/process.h"
#include "platform/process_win32.h"
#include "platform/wide_win32.h"
#include "platform/winhttp_errors_win32.h"

namespace pw::http_detail {
namespace {

// Set in the environment of a process started to run one proxy script; its
// command line then holds the URL asked about and the script's address.
constexpr wchar_t kScriptVariable[] = L"QUILLFEN_PAGEWICK_PROXY_SCRIPT";
// Each step of a script's download (name look-up, connection, request,
// answer) may take this long; the run as a whole is bounded by
// kScriptTimeLimit.
constexpr int kScriptStepTimeoutMs = 5000;
// Room for the answer in the pipe, so that the script's process never waits
// to write it.
constexpr DWORD kAnswerRoom = 64 << 10;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// 0, or why WinHTTP gave no answer.
DWORD ask(HINTERNET session, const std::wstring& query, WINHTTP_AUTOPROXY_OPTIONS& options,
          WINHTTP_PROXY_INFO* info) {
  SetLastError(0);
  if (WinHttpGetProxyForUrl(session, query.c_str(), &options, info)) return 0;
  const DWORD code = GetLastError();
  return code != 0 ? code : static_cast<DWORD>(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
}

// Runs the script in this process: "0 " and the proxies it names (none for
// direct), or WinHTTP's error code.
std::string runHere(const std::wstring& scriptUrl, const std::wstring& query) {
  HINTERNET session =
      WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return std::to_string(GetLastError());
  WinHttpSetTimeouts(session, kScriptStepTimeoutMs, kScriptStepTimeoutMs, kScriptStepTimeoutMs, kScriptStepTimeoutMs);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (scriptUrl.empty()) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = scriptUrl.c_str();
  }
  WINHTTP_PROXY_INFO info{};
  DWORD code = ask(session, query, options, &info);
  if (code == ERROR_WINHTTP_LOGIN_FAILURE) {
    // The script's server asks who we are: the user's logon, as the
    // system's own programs do.
    options.fAutoLogonIfChallenged = TRUE;
    code = ask(session, query, options, &info);
  }
  WinHttpCloseHandle(session);
  if (code != 0) return std::to_string(code);
  std::string proxies = win::takeGlobal(info.lpszProxy);
  win::takeGlobal(info.lpszProxyBypass);
  return info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? "0 " + proxies : "0 ";
}

// A process started to run a proxy script does that alone, before anything
// else of the program runs: it writes the answer on its standard output
// and ends.
[[maybe_unused]] const bool kRunsAScriptAlone = [] {
  if (GetEnvironmentVariableW(kScriptVariable, nullptr, 0) == 0) return false;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::string answer =
      argv && argc == 3 ? runHere(argv[2], argv[1]) : std::to_string(ERROR_INVALID_PARAMETER);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), answer.data(), static_cast<DWORD>(answer.size()), &written, nullptr);
  ExitProcess(0);
  return true;
}();

std::string scriptFailure(const std::string& scriptUrl, DWORD code) {
  if (scriptUrl.empty()) {
    if (code == ERROR_WINHTTP_AUTODETECTION_FAILED) return "自动检测未在网络上找到代理脚本";
    return format("自动检测代理失败：%s", win::winhttpErrorText(code));
  }
  const std::string what = "代理自动配置脚本 " + scriptUrl;
  switch (code) {
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      return what + " 无法下载";
    case ERROR_WINHTTP_LOGIN_FAILURE:
      return what + " 下载时登录被拒绝";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return what + " 的地址无效";
    default:
      // A script that fails to run leaves no reliable code behind.
      return what + " 有误，没有给出答案";
  }
}

// The job of the scripts' processes: they end with this process, however it
// ends. Null where the system refuses one (the process is then ended only
// by runScriptApart()).
HANDLE scriptJob() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (j && !SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(j);
      j = nullptr;
    }
    return j;
  }();
  return job;
}

// Starts this program to run the script, suspended until it is in the job;
// its standard output is `output`.
std::error_code startScriptProcess(const std::string& scriptUrl, const std::wstring& query, HANDLE output,
                                   PROCESS_INFORMATION& pi) {
  auto [program, err] = sys::executablePath();
  if (err) return std::make_error_code(std::errc::no_such_file_or_directory);
  const std::wstring wideProgram = win::widen(program);
  std::wstring line;
  win::appendQuotedArg(line, wideProgram);
  win::appendQuotedArg(line, query);
  win::appendQuotedArg(line, win::widen(scriptUrl));
  UniqueHandle null(win::openNullDevice());
  std::vector<wchar_t> env = win::environmentWith(kScriptVariable, L"1");
  win::ChildStreams streams{.input = null.get(), .output = output};
  return win::createChild(wideProgram, line, env, streams, CREATE_NO_WINDOW | CREATE_SUSPENDED, L"", pi);
}

// What the script's process wrote: its answer, or why there is none.
ScriptAnswer readAnswer(HANDLE pipe, const std::string& scriptUrl, const std::string& what) {
  std::string text(kAnswerRoom, '\0');
  DWORD available = 0, got = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0 ||
      !ReadFile(pipe, text.data(), std::min(available, kAnswerRoom), &got, nullptr)) {
    got = 0;
  }
  text.resize(got);
  char* end = nullptr;
  const unsigned long code = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || end == text.c_str()) return ScriptAnswer{.failure = what + "没有给出答案"};
  if (code != 0) return ScriptAnswer{.failure = scriptFailure(scriptUrl, code)};
  return ScriptAnswer{.ran = true, .proxies = text.substr(std::min(text.size(), size_t(2)))};
}

}  // namespace

ScriptAnswer runScriptApart(const std::string& scriptUrl, const std::wstring& query) {
  const std::string what = scriptUrl.empty() ? "自动检测到的代理脚本" : "代理自动配置脚本 " + scriptUrl + " ";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, kAnswerRoom)) {
    return ScriptAnswer{.failure = format("无法运行代理脚本：%s", win::winhttpErrorText(GetLastError()))};
  }
  UniqueHandle read(r), write(w);
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION pi{};
  if (std::error_code err = startScriptProcess(scriptUrl, query, w, pi)) {
    return ScriptAnswer{.failure = format("无法运行代理脚本：%s", err.message())};
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (HANDLE job = scriptJob()) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  write.reset();
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kScriptTimeLimit);
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    // WinHTTP cannot stop a script that runs on: its process is ended.
    TerminateProcess(pi.hProcess, 1);
    return ScriptAnswer{.failure = format("%s运行超过 %d 秒，没有给出答案", what,
                                          static_cast<int64_t>(kScriptTimeLimit.count()))};
  }
  return readAnswer(r, scriptUrl, what);
}

}  // namespace pw::http_detail
