#include "main/control.h"

#include <chrono>
#include <thread>

#include "base/build_info.h"
#include "base/flags.h"
#include "base/format.h"
#include "main/log_sink.h"
#include "main/serve.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace pw {
namespace {

using namespace std::chrono_literals;

// A service starting on a loaded machine (or under Wine) answers within a
// few seconds; this bounds the wait for one that never does.
constexpr auto kStartWait = 30s;
constexpr auto kProbeInterval = 100ms;
// How long the stopped processes may take to be gone.
constexpr auto kStopWait = 10s;

void toStderr(std::string_view text) { sys::writeStderr(text); }

}  // namespace

Error cmdStart(const std::vector<std::string>& args) {
  // The flags of serve, so that a mistake shows here rather than in a
  // background process; the arguments go to serve as they were given.
  FlagSet flags("start");
  flags.setOutput(toStderr);
  const ServeFlags serveFlags = defineServeFlags(flags);
  if (Error err = flags.parse(args)) return err;
  if (Error err = checkServeFlags(serveFlags)) return err;
  const int64_t port = serveFlags.port;
  const std::string& logPath = serveFlags.logPath;

  // Another program on the port would keep the new service from answering.
  if (auto [running, probeErr] = alreadyRunning(static_cast<int>(port)); probeErr) {
    return probeErr;
  } else if (running) {
    sys::writeStdout(format("已有一个 %s 在 127.0.0.1:%d 运行\n", kAppName, port));
    return Error();
  }
  auto [exe, exeErr] = sys::executablePath();
  if (exeErr) return exeErr;
  std::vector<std::string> serveArgs{"serve"};
  serveArgs.insert(serveArgs.end(), args.begin(), args.end());
  // The program's own folder as the working folder: a temporary one of the
  // caller's could not be removed while the service runs in it.
  auto [child, startErr] = sys::startDetached(exe, serveArgs, fs::dir(exe));
  if (startErr) return startErr;

  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  for (;;) {
    auto [running, probeErr] = alreadyRunning(static_cast<int>(port));
    if (running) {
      sys::writeStdout(format("已启动 %s（进程 %d），在 127.0.0.1:%d 应答\n", kAppName, child->id(), port));
      return Error();
    }
    if (std::optional<int> status = child->exitStatus()) {
      std::string text = format("服务启动后退出（退出状态 %d）", *status);
      if (probeErr) text += format("：%v", probeErr);
      if (!logPath.empty()) text += format("，见日志 %s", logPath);
      return newError(text);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child->kill();
      return errorf("服务在 %d 秒内没有在 127.0.0.1:%d 应答，已结束它", kStartWait.count(), port);
    }
    std::this_thread::sleep_for(kProbeInterval);
  }
}

Error cmdStop(const std::vector<std::string>& args) {
  auto [self, selfErr] = sys::executablePath();
  if (selfErr) return selfErr;
  FlagSet flags("stop");
  flags.setOutput(toStderr);
  const std::string& exe = flags.defineString("exe", self, "要停止的程序路径");
  if (Error err = flags.parse(args)) return err;

  auto [count, err] = sys::stopProcessesOf(exe, kStopWait);
  if (err) return errorf("无法停止 %s：%w", exe, err);
  sys::writeStdout(format("已停止 %d 个进程：%s\n", count, exe));
  return Error();
}

}  // namespace pw
