// Starting and ending the program on Windows: CreateProcessW with the
// standard streams redirected to pipes that a reader thread drains.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <map>
#include <thread>

#include "platform/wide_win32.h"
#include "support/process.h"

namespace pw::test {
namespace {

// Handles made inheritable for one CreateProcessW call must not leak into a
// child that another thread starts at the same moment.
std::mutex spawnMu;
// How often a start that Wine refused with ERROR_INTERNAL_ERROR is tried.
constexpr int kSpawnTries = 4;

struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
      return std::towupper(x) < std::towupper(y);
    });
  }
};

// The environment block: the test's own with the options applied, names
// compared without regard to letter case, sorted as Windows wants it.
std::wstring environmentBlock(const ProcessOptions& options) {
  std::map<std::wstring, std::wstring, NameLess> vars;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
      std::wstring entry = e;
      // Entries such as "=C:=C:\dir" keep the drives' working folders.
      size_t eq = entry.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& name : options.unset) vars.erase(win::widen(name));
  for (const auto& [name, value] : options.set) {
    auto wideName = win::widen(name);
    vars.erase(wideName);
    vars[wideName] = win::widen(value);
  }
  std::wstring out;
  for (const auto& [name, value] : vars) {
    out += name + L"=" + value;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

void closeIf(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

// Reads a pipe to its end into `out` (under `mu`), waking the waiters.
void drain(HANDLE pipe, std::string& out, std::mutex& mu, std::condition_variable& changed) {
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buf, sizeof buf, &got, nullptr) || got == 0) break;
    std::lock_guard lock(mu);
    out.append(buf, got);
    changed.notify_all();
  }
  ::CloseHandle(pipe);
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& args, const ProcessOptions& options) {
  SECURITY_ATTRIBUTES noInherit{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!::CreatePipe(&outRead, &outWrite, &noInherit, 0)) return;
  if (!::CreatePipe(&errRead, &errWrite, &noInherit, 0)) {
    closeIf(outRead);
    closeIf(outWrite);
    return;
  }
  // Writes to a pipe without a reader fail (ERROR_NO_DATA).
  if (options.brokenStderr) closeIf(errRead);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &noInherit, OPEN_EXISTING,
                             0, nullptr);

  std::wstring line;
  win::appendQuotedArg(line, win::widen(options.program));
  for (const auto& a : args) win::appendQuotedArg(line, win::widen(a));
  std::wstring env = environmentBlock(options);
  std::wstring workDir = win::widen(options.workDir);
  std::wstring program = win::widen(options.program);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  DWORD spawnErr = 0;
  {
    std::lock_guard lock(spawnMu);
    for (HANDLE h : {nul, outWrite, errWrite}) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // Wine's server, busy with other tests' processes, now and then refuses a
    // start with ERROR_INTERNAL_ERROR; a later try goes through. Bounded, and
    // only for that error: any other is the test's to see.
    for (int attempt = 1;; ++attempt) {
      ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                            CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(),
                            workDir.empty() ? nullptr : workDir.c_str(), &si, &pi);
      spawnErr = ::GetLastError();
      if (ok || spawnErr != ERROR_INTERNAL_ERROR || attempt == kSpawnTries) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
    }
    for (HANDLE h : {nul, outWrite, errWrite}) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  closeIf(nul);
  closeIf(outWrite);
  closeIf(errWrite);
  if (!ok) {
    closeIf(outRead);
    closeIf(errRead);
    result_.err = "spawn failed: " +
                  std::error_code(static_cast<int>(spawnErr), win::systemCategory()).message();
    return;
  }
  ::CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = static_cast<pid_t>(pi.dwProcessId);
  reader_ = std::thread([this, outRead, errRead] { readLoop(outRead, errRead); });
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) stop();
  if (reader_.joinable()) reader_.join();
  if (process_) ::CloseHandle(static_cast<HANDLE>(process_));
}

void BackgroundProcess::readLoop(void* outPipe, void* errPipe) {
  std::thread errReader;
  if (errPipe) {
    errReader = std::thread([this, errPipe] { drain(static_cast<HANDLE>(errPipe), result_.err, mu_, changed_); });
  }
  drain(static_cast<HANDLE>(outPipe), result_.out, mu_, changed_);
  if (errReader.joinable()) errReader.join();
  {
    std::lock_guard lock(mu_);
    outputClosed_ = true;
  }
  HANDLE process = static_cast<HANDLE>(process_);
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  std::lock_guard lock(mu_);
  result_.exitCode = killed_ ? -1 : static_cast<int>(code);
  exited_ = true;
  changed_.notify_all();
}

ProcessResult BackgroundProcess::stop() {
  if (pid_ <= 0) return result_;
  {
    std::lock_guard lock(mu_);
    // The handle stays open until the destructor, so it cannot name another
    // process meanwhile.
    if (!exited_ && ::TerminateProcess(static_cast<HANDLE>(process_), 1)) killed_ = true;
  }
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mu_);
  return result_;
}

HostProgram::HostProgram(const std::vector<std::string>& args) {
  // Wine starts a host program given by its host path; its end cannot be
  // waited for from here, so it is left to end by itself.
  std::wstring line;
  for (const auto& a : args) win::appendQuotedArg(line, win::widen(a));
  std::wstring program = win::widen(args.at(0));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  started_ = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  if (started_) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
}

void HostProgram::wait(std::chrono::milliseconds) { started_ = false; }

std::string hostPath(const std::string& path) {
  // Wine's own conversion; on Windows itself there is no host to name.
  using ToUnix = char*(CDECL*)(const wchar_t*);
  auto toUnix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!toUnix) return path;
  char* unixPath = toUnix(win::widen(path).c_str());
  if (!unixPath) return path;
  std::string out = unixPath;
  ::HeapFree(::GetProcessHeap(), 0, unixPath);
  return out;
}

std::chrono::milliseconds cpuTimeUsed() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::chrono::milliseconds(0);
  auto ms = [](const FILETIME& t) {
    const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;  // 100 ns each
    return std::chrono::milliseconds(ticks / 10000);
  };
  return ms(kernel) + ms(user);
}

int runningChildren() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int n = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId()) ++n;
  }
  CloseHandle(snapshot);
  return n;
}

}  // namespace pw::test
