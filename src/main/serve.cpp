#include "main/serve.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "base/build_info.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/strings.h"
#include "cache/shim.h"
#include "main/log_sink.h"
#include "platform/http_client.h"
#include "platform/system.h"
#include "platform/tcp_dial.h"
#include "server/http_server.h"
#include "server/routes.h"

namespace pw {
namespace {

constexpr int64_t kDefaultPort = 58770;
// The probe reads at most this much of a health document.
constexpr size_t kProbeBodyLimit = 1 << 20;

// Errors handed from the serve tasks to the main task; room for one per
// task, so that no task waits although only the first error is taken.
class ErrorQueue {
 public:
  void put(Error err) {
    {
      std::lock_guard lock(mu_);
      errors_.push_back(std::move(err));
    }
    cv_.notify_one();
  }
  Error take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !errors_.empty(); });
    Error err = errors_.front();
    errors_.pop_front();
    return err;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> errors_;
};

// What the tasks of a running service share. It is never freed: the serve
// tasks, the start-up sync and requests in progress are not awaited when the
// command returns, and go on using it until the process ends.
struct Service {
  std::shared_ptr<Logger> logger;
  std::unique_ptr<Shim> shim;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::unique_ptr<HttpServer> server;
  ErrorQueue errors;
};

// Runs the closer on every way out.
class CloseOnExit {
 public:
  explicit CloseOnExit(std::function<void()> close) : close_(std::move(close)) {}
  ~CloseOnExit() {
    if (close_) close_();
  }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  std::function<void()> close_;
};

}  // namespace

bool healthNamesThisApp(std::string_view body) {
  boost::json::parse_options options;
  options.max_depth = 10000;  // Go's decoder nests as deep as this
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) return false;
  boost::json::value value = parser.release();
  if (value.is_null()) return false;  // decodes, but leaves "app" empty
  const boost::json::object* object = value.if_object();
  if (!object) return false;
  std::string app;
  for (const auto& member : *object) {
    if (!equalFoldAscii(member.key(), "app")) continue;
    if (member.value().is_null()) continue;
    const boost::json::string* text = member.value().if_string();
    if (!text) return false;
    app.assign(text->data(), text->size());
  }
  return app == kAppName;
}

std::pair<bool, Error> alreadyRunning(int port) {
  constexpr std::chrono::milliseconds kLimit{1000};  // the whole probe
  const Clock::time_point start = Clock::now();
  // Nothing listens there at a usual start: a bare connection attempt tells
  // so without starting an HTTP client and its TLS library, which then only
  // starts when something holds the port.
  if (dialTcp("127.0.0.1", port, kLimit)) return {false, Error()};  // nothing answered
  HttpClientOptions options;
  options.timeout =
      std::max(std::chrono::milliseconds(1), kLimit - std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - start));
  std::unique_ptr<HttpClient> client = newHttpClient(options);
  HttpResponse res = client->get(Context::background(), format("http://127.0.0.1:%d/__health", port), {},
                                 kProbeBodyLimit);
  if (res.status == 0) return {false, Error()};  // nothing answered
  // The status is not looked at; a body cut short fails to decode.
  if (!res.err && healthNamesThisApp(res.body)) return {true, Error()};
  return {false, errorf("端口 %d 已被其他程序占用", port)};
}

Error cmdServe(const std::vector<std::string>& args) {
  FlagSet flags("serve");
  // The program's own stream writer: no line-end translation, UTF-8 as it is.
  flags.setOutput([](std::string_view text) { sys::writeStderr(text); });
  int64_t& port = flags.defineInt("port", kDefaultPort, "环回监听端口");
  std::string& upstream = flags.defineString("upstream", kDefaultUpstream, "上游地址（只读 GET）");
  std::string& cache = flags.defineString("cache", defaultCacheDir(), "缓存目录");
  std::string& logPath = flags.defineString("log", defaultLogPath(), "日志路径（空 = 只输出 stderr）");
  if (Error err = flags.parse(args)) return err;
  if (port < 1 || port > 65535) return errorf("无效端口 %d", port);

  auto [sink, sinkErr] = newLogger(logPath);
  if (sinkErr) return sinkErr;
  CloseOnExit closeSink(sink.close);
  Logger& log = *sink.logger;

  auto [running, probeErr] = alreadyRunning(static_cast<int>(port));
  if (probeErr) {
    log.printf("端口探测：%v", probeErr);
  } else if (running) {
    log.printf("已有一个 %s 在 127.0.0.1:%d 运行，本次退出", kAppName, port);
    return Error();
  }

  auto* service = new Service;
  service->logger = sink.logger;
  service->shim = std::make_unique<Shim>(upstream, cache, service->logger.get());
  Shim* shim = service->shim.get();

  // The start-up check runs beside the service; requests do not wait for it
  // beyond the file handler's short ready wait.
  std::thread([shim] {
    ScopedContext ctx = withTimeout(Context::background(), std::chrono::seconds(5));
    if (Error err = shim->sync(ctx)) shim->log().printf("启动版本校验失败（继续使用本地缓存）：%v", err);
  }).detach();

  if (auto [v4, err] = listenTcp("127.0.0.1", static_cast<int>(port)); err) {
    log.printf("IPv4 监听失败：%v", err);
  } else {
    service->listeners.push_back(std::move(v4));
  }
  if (auto [v6, err] = listenTcp("::1", static_cast<int>(port)); err) {
    log.printf("IPv6 监听失败：%v", err);
  } else {
    service->listeners.push_back(std::move(v6));
  }
  if (service->listeners.empty()) return errorf("无法监听 127.0.0.1:%d（端口被占用？）", port);

  HttpServerOptions serverOptions;
  serverOptions.readHeaderTimeout = std::chrono::seconds(10);
  service->server = std::make_unique<HttpServer>(makeHandler(*shim), serverOptions);
  for (auto& listener : service->listeners) {
    Listener* l = listener.get();
    std::thread([service, l] { service->errors.put(service->server->serve(*l)); }).detach();
  }
  log.printf("%s v%s 监听 :%d（缓存 %s，上游 %s）", kAppName, kBuildVersion, port, cache, upstream);

  return service->errors.take();
}

}  // namespace pw
