#include "main/serve.h"

#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "base/build_info.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "cache/shim.h"
#include "main/log_sink.h"
#include "main/start_report.h"
#include "platform/http_client.h"
#include "platform/proxy_setting.h"
#include "platform/system.h"
#include "platform/tcp_dial.h"
#include "server/http_server.h"
#include "server/io_threads.h"
#include "server/routes.h"

namespace pw {
namespace {

constexpr int64_t kDefaultPort = 58770;
// The probe reads at most this much of a health document.
constexpr size_t kProbeBodyLimit = 1 << 20;

// Threads for work that blocks: file writes and a running version check.
// Nothing waits for them on an I/O thread; they only keep such work off the
// I/O threads.
constexpr int kBlockingThreads = 2;
// The start-up check's limit for the version document.
constexpr auto kStartupCheckTimeout = std::chrono::seconds(5);

// Errors handed from the serve loops to the main thread; room for one per
// loop, so that no loop waits although only the first error is taken.
class ErrorQueue {
 public:
  void put(Error err) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      errors_.push_back(std::move(err));
    }
    cv_.notifyOne();
  }
  Error take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (errors_.empty()) cv_.wait(lock);
    Error err = errors_.front();
    errors_.pop_front();
    return err;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<Error> errors_ GUARDED_BY(mu_);
};

// Everything a running service owns, made in this order and torn down in
// the reverse one when the command returns: the I/O threads, the service
// object, the pool for blocking work, the listeners and the server. Nothing
// outlives it and nothing is global.
class Service {
 public:
  Service(const std::string& upstream, const std::string& cacheRoot, Logger& log, const HttpClientOptions& client)
      : io_(defaultIoThreadCount()),
        shim_(upstream, cacheRoot, &log, ShimTimings(), newHttpClient(client)),
        blocking_(kBlockingThreads) {}
  ~Service() { stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Takes the start-up check's turn; nothing else can hold it yet. Its work
  // begins with serve(), once the listeners are open.
  void prepareStartupCheck() { startupTurn_.emplace(shim_.syncControl().waitTurn()); }

  // Opens the listener on `host`; the error (logged as `what`) when it fails.
  Error listen(const std::string& host, int port, std::string_view what) {
    auto [listener, err] = listenTcp(io_.at(0), host, port);
    if (err) {
      shim_.log().printf("%s 监听失败：%v", what, err);
      return err;
    }
    listeners_.push_back(std::move(listener));
    return Error();
  }
  bool listening() const { return !listeners_.empty(); }

  // Serves every listener, then starts the start-up check's work.
  void serve() {
    HttpServerOptions options;
    options.readHeaderTimeout = std::chrono::seconds(10);
    server_ = std::make_unique<HttpServer>(io_, makeHandler(shim_, blocking_.get_executor()), options);
    for (auto& listener : listeners_) server_->serve(*listener, [this](Error err) { errors_.put(std::move(err)); });
    if (startupTurn_) {
      boost::asio::post(blocking_, [this, turn = std::move(*startupTurn_)]() mutable { startupCheck(std::move(turn)); });
      startupTurn_.reset();
    }
  }

  // The first error of a serve loop.
  Error firstError() { return errors_.take(); }

  // Ends everything the service runs, in an order in which nothing waits for
  // what has already ended: the service's own fetches and checks are
  // cancelled, the connections closed and their handlers run out, the
  // pool's work finished; the I/O threads end when the Service goes.
  void stop() {
    shim_.stop();
    server_.reset();
    blocking_.join();
  }

 private:
  void startupCheck(SyncControl::Turn turn) {
    ScopedContext ctx = withTimeout(shim_.lifetime(), kStartupCheckTimeout);
    if (Error err = shim_.sync(std::move(turn), ctx)) {
      shim_.log().printf("启动版本校验失败（继续使用本地缓存）：%v", err);
    }
  }

  IoThreads io_;
  Shim shim_;
  boost::asio::thread_pool blocking_;
  ErrorQueue errors_;
  std::optional<SyncControl::Turn> startupTurn_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::unique_ptr<HttpServer> server_;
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

std::pair<bool, Error> alreadyRunning(int port, const std::string& host) {
  constexpr std::chrono::milliseconds kLimit{1000};  // the whole probe
  const Clock::time_point start = Clock::now();
  // Nothing listens there at a usual start: a bare connection attempt tells
  // so without starting an HTTP client and its TLS library, which then only
  // starts when something holds the port.
  if (dialTcp(host, port, kLimit)) return {false, Error()};  // nothing answered
  HttpClientOptions options;
  options.timeout =
      std::max(std::chrono::milliseconds(1), kLimit - std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - start));
  std::unique_ptr<HttpClient> client = newHttpClient(options);
  const std::string authority = host.find(':') == std::string::npos ? host : "[" + host + "]";
  HttpResponse res = client->get(Context::background(), format("http://%s:%d/__health", authority, port), {},
                                 kProbeBodyLimit);
  if (res.status == 0) return {false, Error()};  // nothing answered
  // The status is not looked at; a body cut short fails to decode.
  if (!res.err && healthNamesThisApp(res.body)) return {true, Error()};
  return {false, errorf("端口 %d 已被其他程序占用", port)};
}

ServeFlags defineServeFlags(FlagSet& flags) {
  return ServeFlags{
      .port = flags.defineInt("port", kDefaultPort, "环回监听端口"),
      .upstream = flags.defineString("upstream", kDefaultUpstream, "上游地址（只读 GET）"),
      .cache = flags.defineString("cache", defaultCacheDir(), "缓存目录"),
      .logPath = flags.defineString("log", defaultLogPath(), "日志路径（空 = 只输出 stderr）"),
      .proxy = flags.defineString("proxy", "auto", "上游代理：auto、direct 或 http://主机:端口"),
  };
}

Error checkServeFlags(const ServeFlags& flags) {
  if (flags.port < 1 || flags.port > 65535) return errorf("无效端口 %d", flags.port);
  ProxySetting proxy;
  if (Error err = parseProxySetting(flags.proxy, &proxy)) return err;
  return Error();
}

namespace {

Error serve(const std::vector<std::string>& args, StartReport& report) {
  FlagSet flags("serve");
  // The program's own stream writer: no line-end translation, UTF-8 as it is.
  flags.setOutput([](std::string_view text) { sys::writeStderr(text); });
  const ServeFlags serveFlags = defineServeFlags(flags);
  if (Error err = flags.parse(args)) return err;
  if (Error err = checkServeFlags(serveFlags)) return err;
  const auto& [port, upstream, cache, logPath, proxy] = serveFlags;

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

  // The client tells in the log which way it takes to the upstream, once its
  // thread has found out (the user's proxy script may be slow).
  HttpClientOptions client{.log = &log};
  parseProxySetting(proxy, &client.proxy);  // checked with the flags
  Service service(upstream, cache, log, client);
  // The start-up check is under way from here on; requests do not wait for
  // it beyond the file handler's short ready wait.
  service.prepareStartupCheck();
  if (Error err = service.listen("127.0.0.1", static_cast<int>(port), "IPv4")) report.listenerFailed("127.0.0.1", err);
  if (Error err = service.listen("::1", static_cast<int>(port), "IPv6")) report.listenerFailed("::1", err);
  if (!service.listening()) return errorf("无法监听 127.0.0.1:%d（端口被占用？）", port);
  service.serve();
  log.printf("%s v%s 监听 :%d（缓存 %s，上游 %s）", kAppName, kBuildVersion, port, cache, upstream);
  report.serving();

  return service.firstError();
}

}  // namespace

Error cmdServe(const std::vector<std::string>& args) {
  // A `start` that started this process learns at once why it did not come
  // up, or that it serves.
  StartReport report = StartReport::fromStarter();
  Error err = serve(args, report);
  report.finished(err);
  return err;
}

}  // namespace pw
