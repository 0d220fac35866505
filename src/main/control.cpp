#include "main/control.h"

#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "base/build_info.h"
#include "base/flags.h"
#include "base/format.h"
#include "main/log_sink.h"
#include "main/serve.h"
#include "main/settings.h"
#include "main/start_report.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "server/http_server.h"

namespace pw {
namespace {

using namespace std::chrono_literals;

// A service starting on a loaded machine (or under Wine) answers within a
// few seconds; this bounds the wait for one that never does.
constexpr auto kStartWait = 30s;
// How long each look at the report channel waits before the next probe.
constexpr auto kProbeInterval = 100ms;
// How long the stopped processes may take to be gone.
constexpr auto kStopWait = 10s;

// The two loopback addresses serve listens on, in its order.
constexpr const char* kLoopbacks[] = {"127.0.0.1", "::1"};

void toStderr(std::string_view text) { sys::writeStderr(text); }

std::string hostPort(const std::string& host, int64_t port) {
  return host.find(':') == std::string::npos ? format("%s:%d", host, port) : format("[%s]:%d", host, port);
}

// The first loopback address on which an instance of this program answers,
// or "" when none does. The error of the first probe that found another
// program on the port.
std::pair<std::string, Error> answeringAddress(int64_t port) {
  Error foreign;
  for (const char* host : kLoopbacks) {
    auto [running, err] = alreadyRunning(static_cast<int>(port), host);
    if (running) return {hostPort(host, port), Error()};
    if (err && !foreign) foreign = err;
  }
  return {"", foreign};
}

// Whether this machine has the address at all: a listener on any free port
// of it opens. Without it (IPv6 switched off) a failed listener there is no
// conflict, and the service on the other address is all there can be.
bool hasAddress(const std::string& host) {
  boost::asio::io_context io;
  return listenTcp(io, host, 0).first != nullptr;
}

// Watches a started service until it answers, fails or runs out of time.
class StartWatch {
 public:
  StartWatch(sys::DetachedProcess& child, int64_t port, const std::string& logPath)
      : child_(child), port_(port), logPath_(logPath) {}

  Error run() {
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    for (;;) {
      if (Error err = readReport(kProbeInterval)) return err;
      auto [address, probeErr] = answeringAddress(port_);
      if (!address.empty()) {
        // A listener that failed before the service began to serve has said
        // so by now: take that in before calling the start a success.
        if (Error err = readReport(0ms)) return err;
        sys::writeStdout(format("已启动 %s（进程 %d），在 %s 应答\n", kAppName, child_.id(), address));
        return Error();
      }
      if (std::optional<int> status = child_.exitStatus()) {
        if (Error err = readReport(0ms)) return err;
        std::string text = format("服务启动后退出（退出状态 %d）", *status);
        if (!failure_.empty()) {
          text += "：" + failure_;
        } else if (probeErr) {
          text += format("：%v", probeErr);
        }
        return newError(text + logHint());
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        child_.kill();
        return errorf("服务在 %d 秒内没有在 127.0.0.1:%d 或 [::1]:%d 应答，已结束它%s", kStartWait.count(), port_,
                      port_, logHint());
      }
    }
  }

 private:
  // Takes in what the service reported within `wait`. An error when a
  // listener failed on an address that the machine has: another program
  // holds the port there, and the suite could reach that program instead.
  // The service is then ended: a failed start leaves nothing running.
  Error readReport(std::chrono::milliseconds wait) {
    while (!closed_) {
      sys::DetachedProcess::Report report = child_.readReport(wait);
      closed_ = report.closed;
      for (const StartEvent& event : events_.add(report.bytes)) {
        if (event.kind == StartEvent::Kind::kFailed) failure_ = event.text;
        if (event.kind != StartEvent::Kind::kListenerFailed || !hasAddress(event.host)) continue;
        child_.kill();
        return errorf("服务无法在 %s 监听（端口被占用？）：%s；已结束它%s", hostPort(event.host, port_), event.text,
                      logHint());
      }
      if (report.bytes.empty()) break;
      wait = 0ms;  // what else has come already
    }
    return Error();
  }

  std::string logHint() const { return logPath_.empty() ? "" : format("，见日志 %s", logPath_); }

  sys::DetachedProcess& child_;
  const int64_t port_;
  const std::string& logPath_;
  StartEventReader events_;
  std::string failure_;  // the error that ended the service, as it said
  bool closed_ = false;
};

}  // namespace

Error cmdStart(const std::vector<std::string>& args) {
  // The flags of serve, so that a mistake shows here rather than in a
  // background process; the arguments go to serve as they were given.
  FlagSet flags("start");
  flags.setOutput(toStderr);
  const ServeFlags serveFlags = defineServeFlags(flags);
  if (Error err = flags.parse(args)) return err;
  if (Error err = checkServeFlags(serveFlags)) return err;
  // The port serve will take: a policy's, if one sets it.
  std::unique_ptr<PolicySource> policies = systemPolicySource();
  const Settings settings = readSettings(flags, serveFlags, *policies).settings;
  const int64_t port = settings.port.value;

  // Another program on the port would keep the new service from answering.
  if (auto [address, probeErr] = answeringAddress(port); !address.empty()) {
    sys::writeStdout(format("已有一个 %s 在 %s 运行\n", kAppName, address));
    return Error();
  } else if (probeErr) {
    return probeErr;
  }
  auto [exe, exeErr] = sys::executablePath();
  if (exeErr) return exeErr;
  std::vector<std::string> serveArgs{"serve"};
  serveArgs.insert(serveArgs.end(), args.begin(), args.end());
  // The program's own folder as the working folder: a temporary one of the
  // caller's could not be removed while the service runs in it.
  auto [child, startErr] = sys::startDetached(exe, serveArgs, fs::dir(exe), /*withReport=*/true);
  if (startErr) return startErr;
  return StartWatch(*child, port, settings.logPath.value).run();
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
