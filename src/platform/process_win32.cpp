#include "platform/process.h"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/process_win32.h"

#include <algorithm>
#include <cwchar>

#include "base/format.h"
#include "platform/stop_requests.h"
#include "platform/wide_win32.h"

namespace pw::sys {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Which file a path names, whatever its spelling (letter case, short names,
// links): the volume and the file's index on it.
struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId&) const = default;
};

// No value when the file cannot be opened or asked; `error` then gets the
// reason (taken before the handle is closed).
std::optional<FileId> fileIdOf(const std::wstring& path, DWORD* error = nullptr) {
  UniqueHandle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (h.get() == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h.get(), &info)) {
    if (error) *error = ::GetLastError();
    return std::nullopt;
  }
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The user a process runs as, as the bytes of its security identifier.
std::optional<std::vector<BYTE>> userOf(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + ::GetLengthSid(sid));
}

std::wstring imagePathOf(HANDLE process) {
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process, 0, path.data(), &size)) return std::wstring();
  path.resize(size);
  return path;
}

class WindowsProcess : public DetachedProcess {
 public:
  WindowsProcess(UniqueHandle process, DWORD id, UniqueHandle report)
      : process_(std::move(process)), id_(id), report_(std::move(report)) {}
  int id() const override { return static_cast<int>(id_); }

  std::optional<int> exitStatus() override {
    if (::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return static_cast<int>(code);
  }

  void kill() override {
    if (exitStatus()) return;
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), INFINITE);
  }

  // An anonymous pipe cannot be waited on: it is looked at every few
  // milliseconds until bytes arrive, it closes or the wait is over.
  Report readReport(std::chrono::milliseconds wait) override {
    Report report;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (report_) {
      DWORD available = 0;
      if (!::PeekNamedPipe(report_.get(), nullptr, 0, nullptr, &available, nullptr)) {
        report_.reset();  // every writer has closed its end
        break;
      }
      if (available > 0) {
        char buf[4096];
        DWORD n = 0;
        if (::ReadFile(report_.get(), buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) && n > 0) {
          report.bytes.assign(buf, n);
          return report;
        }
        report_.reset();
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return report;
      ::Sleep(10);
    }
    report.closed = true;
    return report;
  }

 private:
  UniqueHandle process_;
  DWORD id_;
  UniqueHandle report_;
};

class WindowsReportChannel : public StartReportChannel {
 public:
  explicit WindowsReportChannel(HANDLE pipe) : pipe_(pipe) {}
  void write(std::string_view bytes) override {
    while (pipe_ && !bytes.empty()) {
      DWORD n = 0;
      if (!::WriteFile(pipe_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) {
        return;  // the starter has gone
      }
      bytes.remove_prefix(n);
    }
  }

 private:
  UniqueHandle pipe_;
};

}  // namespace

std::pair<std::string, Error> executablePath() {
  std::wstring path(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {"", systemError("GetModuleFileName", "", win::lastError())};
  path.resize(n);
  return {win::narrow(path), Error()};
}

std::pair<std::unique_ptr<DetachedProcess>, Error> startDetached(const std::string& program,
                                                                 const std::vector<std::string>& args,
                                                                 const std::string& workDir, bool withReport) {
  const std::wstring wideProgram = win::widen(program);
  std::wstring line;
  win::appendQuotedArg(line, wideProgram);
  for (const auto& a : args) win::appendQuotedArg(line, win::widen(a));

  // The standard streams are the null device, and the child inherits that
  // handle alone (and the report channel's writing end): left unset, the
  // caller's streams (a pipe that its own caller reads to the end) could
  // reach the service and stay open with it.
  UniqueHandle null(win::openNullDevice());
  if (null.get() == INVALID_HANDLE_VALUE) return {nullptr, systemError("open", "NUL", win::lastError())};
  UniqueHandle reportRead, reportWrite;
  if (withReport) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inherit, 0)) return {nullptr, systemError("CreatePipe", program, win::lastError())};
    reportRead.reset(r);
    reportWrite.reset(w);
    ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  }
  std::vector<wchar_t> env = win::environmentWith(
      win::widen(kStartReportVariable),
      withReport ? std::to_wstring(reinterpret_cast<uintptr_t>(reportWrite.get())) : L"");
  win::ChildStreams streams{.input = null.get(), .output = null.get(), .extra = reportWrite.get()};
  // Deployment tools may run their installers in a job that ends every
  // process in it with the installer; the service breaks away from it where
  // the job allows that, and starts inside it where it does not.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi{};
  std::error_code startErr;
  for (DWORD extra : {static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB), static_cast<DWORD>(0)}) {
    startErr = win::createChild(wideProgram, line, env, streams, flags | extra, win::widen(workDir), pi);
    if (startErr.value() != ERROR_ACCESS_DENIED) break;
  }
  if (startErr) return {nullptr, systemError("CreateProcess", program, startErr)};
  ::CloseHandle(pi.hThread);
  // Only the program holds the writing end now: the channel closes when it
  // closes it or ends.
  reportWrite.reset();
  return {std::make_unique<WindowsProcess>(UniqueHandle(pi.hProcess), pi.dwProcessId, std::move(reportRead)),
          Error()};
}

std::unique_ptr<StartReportChannel> openStartReport() {
  const std::wstring name = win::widen(kStartReportVariable);
  wchar_t value[32];
  DWORD n = ::GetEnvironmentVariableW(name.c_str(), value, 32);
  if (n == 0 || n >= 32) return nullptr;
  ::SetEnvironmentVariableW(name.c_str(), nullptr);
  wchar_t* end = nullptr;
  const unsigned long long number = std::wcstoull(value, &end, 10);
  if (end == value || *end != L'\0') return nullptr;
  HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(number));
  // Only a pipe: a number that names some other open handle is not ours.
  if (::GetFileType(pipe) != FILE_TYPE_PIPE) return nullptr;
  ::SetHandleInformation(pipe, HANDLE_FLAG_INHERIT, 0);
  return std::make_unique<WindowsReportChannel>(pipe);
}

// How long a process asked to stop may take before it is ended: a service
// stops at once, and a stuck one must not hold up the replacement of its file.
constexpr std::chrono::milliseconds kAskedStopGrace{5000};

std::pair<int, Error> stopProcessesOf(const std::string& exePath, std::chrono::milliseconds timeout) {
  DWORD code = 0;
  const std::optional<FileId> target = fileIdOf(win::widen(exePath), &code);
  if (!target) {
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {0, Error()};  // nothing runs it
    return {0, systemError("open", exePath, std::error_code(static_cast<int>(code), win::systemCategory()))};
  }
  const DWORD self = ::GetCurrentProcessId();
  DWORD session = 0;
  if (!::ProcessIdToSessionId(self, &session)) return {0, systemError("ProcessIdToSessionId", "", win::lastError())};
  const std::optional<std::vector<BYTE>> user = userOf(::GetCurrentProcess());
  if (!user) return {0, systemError("OpenProcessToken", "", win::lastError())};

  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) {
    return {0, systemError("CreateToolhelp32Snapshot", "", win::lastError())};
  }
  std::vector<std::pair<DWORD, UniqueHandle>> ended;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    const DWORD pid = entry.th32ProcessID;
    DWORD itsSession = 0;
    if (pid == self || !::ProcessIdToSessionId(pid, &itsSession) || itsSession != session) continue;
    // A process of another user refuses these rights; one that grants them
    // is still checked for its owner, as an administrator could open it.
    UniqueHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!process) continue;
    if (userOf(process.get()) != user) continue;
    const std::wstring image = imagePathOf(process.get());
    if (image.empty() || fileIdOf(image) != target) continue;
    // A service is asked first, so that it logs why it stops; one that
    // cannot be asked is ended at once.
    if (askToStop(pid) || ::TerminateProcess(process.get(), 1)) ended.emplace_back(pid, std::move(process));
  }

  // The executable can be replaced only once its processes are gone. One
  // that was asked and has not gone within kAskedStopGrace is ended.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& [pid, process] : ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    DWORD wait = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, kAskedStopGrace.count()));
    if (::WaitForSingleObject(process.get(), wait) == WAIT_OBJECT_0) continue;
    ::TerminateProcess(process.get(), 1);
    left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    wait = static_cast<DWORD>(std::max<int64_t>(left.count(), 0));
    if (::WaitForSingleObject(process.get(), wait) != WAIT_OBJECT_0) {
      return {0, errorf("进程 %d 在 %d 毫秒内没有结束", pid, timeout.count())};
    }
  }
  return {static_cast<int>(ended.size()), Error()};
}

}  // namespace pw::sys

namespace pw::win {

HANDLE openNullDevice() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, 0, nullptr);
}

std::vector<wchar_t> environmentWith(std::wstring_view name, std::wstring_view value) {
  std::vector<wchar_t> block;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
      const size_t length = std::wcslen(e);
      const bool named = length > name.size() && e[name.size()] == L'=' &&
                         ::CompareStringOrdinal(e, static_cast<int>(name.size()), name.data(),
                                                static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
      if (!named) block.insert(block.end(), e, e + length + 1);
    }
    ::FreeEnvironmentStringsW(env);
  }
  if (!value.empty()) {
    std::wstring entry = std::wstring(name) + L"=" + std::wstring(value);
    block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
  }
  block.push_back(L'\0');
  if (block.size() == 1) block.push_back(L'\0');  // an empty block still ends with two
  return block;
}

std::error_code createChild(const std::wstring& program, std::wstring line, std::vector<wchar_t>& env,
                            const ChildStreams& streams, DWORD flags, const std::wstring& dir,
                            PROCESS_INFORMATION& pi) {
  // Each handle once: the list is refused with one named twice.
  std::vector<HANDLE> inherited;
  for (HANDLE h : {streams.input, streams.output, streams.extra}) {
    if (h && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  const SIZE_T inheritedSize = inherited.size() * sizeof(HANDLE);
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(), inheritedSize, nullptr,
                                   nullptr)) {
    return lastError();
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = streams.input;
  si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = streams.output;
  si.lpAttributeList = list;
  const BOOL ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                   flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(),
                                   dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  std::error_code err = ok ? std::error_code() : lastError();
  ::DeleteProcThreadAttributeList(list);
  return err;
}

}  // namespace pw::win
