#include "main/serve.h"

#include <deque>
#include <memory>
#include <optional>

#include <boost/json.hpp>

#include "base/blocking_pool.h"
#include "base/build_info.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/redact.h"
#include "base/strings.h"
#include "cache/check_schedule.h"
#include "cache/layout.h"
#include "cache/release_manifest.h"
#include "cache/release_trust.h"
#include "cache/shim.h"
#include "main/log_sink.h"
#include "main/settings.h"
#include "main/start_report.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/policy.h"
#include "platform/process.h"
#include "platform/proxy_setting.h"
#include "platform/stop_requests.h"
#include "platform/system.h"
#include "platform/tcp_dial.h"
#include "server/http_server.h"
#include "server/io_threads.h"
#include "server/routes.h"

namespace pw {
namespace {

// The probe reads at most this much of a health document.
constexpr size_t kProbeBodyLimit = 1 << 20;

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

// What ends the wait for a serve loop's error when the service is asked to
// stop.
const Error errStopRequested = newError("服务被要求停止");

// Why the service stops, in the log's words.
std::string stopReasonText(const sys::StopRequest& request) {
  switch (request.kind) {
    case sys::StopRequest::Kind::kSignal: return "收到信号 " + request.signal;
    case sys::StopRequest::Kind::kStopCommand: return "收到 stop 命令";
    case sys::StopRequest::Kind::kSessionEnd: return "用户会话结束";
  }
  return "";
}

// Everything a running service owns, made in this order and torn down in
// the reverse one when the command returns: the I/O threads, the threads
// that may wait on a disk, the service object, the listeners and the
// server. Nothing outlives it and nothing is global.
class Service {
 public:
  Service(const std::string& upstream, const std::string& cacheRoot, Logger& log, const HttpClientOptions& client,
          ReleaseTrust trust, ServiceFacts facts, const ShimTimings& timings)
      : facts_(std::move(facts)),
        io_(defaultIoThreadCount()),
        blocking_(kBlockingThreads),
        shim_(upstream, cacheRoot, &log, timings, newHttpClient(client), &blocking_, std::move(trust)) {}
  ~Service() { stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the start-up check, which logs its failure, and the periodic
  // checks after it, on the timers of the first I/O thread.
  void startChecks(Logger& log) {
    shim_.startChecks(newTimerDriver(io_.at(0).get_executor()), [&log](Error err) {
      if (err) log.printf("启动版本校验失败（继续使用本地缓存）：%v", err);
    });
  }

  // Opens the listener on `host`; the error (logged as `what`) when it fails.
  Error listen(const std::string& host, int port, std::string_view what, Logger& log) {
    auto [listener, err] = listenTcp(io_.at(0), host, port);
    if (err) {
      log.printf("%s 监听失败：%v", what, err);
      return err;
    }
    listeners_.push_back(std::move(listener));
    return Error();
  }
  bool listening() const { return !listeners_.empty(); }

  // Serves every listener; `failed` runs after a serve loop's error is
  // queued.
  void serve(std::function<void()> failed) {
    server_ = std::make_unique<HttpServer>(io_, makeHandler(shim_, facts_));
    for (auto& listener : listeners_) {
      server_->serve(*listener, [this, failed](Error err) {
        errors_.put(std::move(err));
        failed();
      });
    }
  }

  // The first error of a serve loop, or errStopRequested.
  Error firstError() { return errors_.take(); }
  // Ends the wait of firstError() with errStopRequested.
  void requestStop() { errors_.put(errStopRequested); }

  // Ends everything the service runs, in an order in which nothing waits for
  // what has already ended: the service's own fetches and checks are
  // cancelled, the connections closed and their handlers run out, the file
  // work and checks finished; the I/O threads end when the Service goes.
  void stop() {
    shim_.stop();
    server_.reset();
    blocking_.join();
  }

 private:
  const ServiceFacts facts_;
  IoThreads io_;
  BlockingPool blocking_;
  Shim shim_;
  ErrorQueue errors_;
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
  options.max_depth = 10000;  // as deep as any JSON the program reads elsewhere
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
      .trust = flags.defineString("trust", "", "受信任的发布者公钥文件（逗号分隔；给出后只接受其签名的发布）"),
      .app = flags.defineString("app", kDefaultAddinName, "只接受这个加载项名的发布（与 -trust 同用）"),
      .channel = flags.defineString("channel", std::string(kDefaultReleaseChannel), "只接受这个渠道的发布（与 -trust 同用）"),
      .checkEvery = flags.defineDuration("check-every", format("%dh", kDefaultCheckEvery.count()),
                                         "定期版本校验的间隔（如 4h、30m；0 = 只在启动时校验）"),
      .early = flags.defineBool("early", false, "分批发布时不等轮到本机，立即接受新版本（试点机）"),
  };
}

Error checkServeFlags(const ServeFlags& flags) {
  if (flags.port < 1 || flags.port > 65535) return errorf("无效端口 %d", flags.port);
  ProxySetting proxy;
  if (Error err = parseProxySetting(flags.proxy, &proxy)) return err;
  if (!safeVer(flags.app)) return errorf("非法加载项名 %q", flags.app);
  if (!safeVer(flags.channel)) return errorf("非法渠道名 %q", flags.channel);
  return checkCheckEvery(flags.checkEvery);
}

Error checkCheckEvery(std::chrono::nanoseconds every) {
  // Below a second a fleet's checks would be load, not news.
  if (every < std::chrono::nanoseconds(0) || (every > std::chrono::nanoseconds(0) && every < std::chrono::seconds(1))) {
    return newError("-check-every 须为 0（只在启动时校验）或至少 1s");
  }
  return Error();
}

namespace {

// The service's times: the defaults, and the span of its own checks.
ShimTimings timingsOf(const Settings& s) {
  ShimTimings timings;
  timings.checkEvery = s.checkEvery.value;
  return timings;
}

// What /__status tells of this process and its settings.
ServiceFacts serviceFacts(const Settings& s) {
  ServiceFacts facts;
  facts.program = sys::executablePath().first;
  facts.port = s.port.value;
  facts.settings = shownSettings(s);
  return facts;
}

// The settings from the flags in `args` and the system's policies.
std::pair<SettingsRead, Error> parseSettings(const std::vector<std::string>& args, PolicySource& policies) {
  FlagSet flags("serve");
  // The program's own stream writer: no line-end translation, UTF-8 as it is.
  flags.setOutput([](std::string_view text) { sys::writeStderr(text); });
  const ServeFlags serveFlags = defineServeFlags(flags);
  if (Error err = flags.parse(args)) return {SettingsRead{}, err};
  if (Error err = checkServeFlags(serveFlags)) return {SettingsRead{}, err};
  return {readSettings(flags, serveFlags, policies), Error()};
}

// Waits on this thread for a stop asked for (a signal, the stop command, the
// session's end), which is logged with its reason before the service goes,
// or for a serve loop's error; then the first error.
Error waitForTheEnd(Service& service, sys::StopWatcher& watcher, Logger& log) {
  watcher.watch([&log, &service](sys::StopRequest request) {
    log.printf("服务停止：%s", stopReasonText(request));
    service.requestStop();
  });
  return service.firstError();
}

// What serve returns once the service ends with `err`: a service asked to
// stop has said why; one whose listener failed says so here, as the log is
// where IT looks.
Error stopped(const Error& err, Logger& log) {
  if (err.is(errStopRequested)) return Error();
  log.printf("服务停止：%v", err);
  return err;
}

Error serve(const std::vector<std::string>& args, PolicySource& policies, StartReport& report) {
  auto [read, flagErr] = parseSettings(args, policies);
  if (flagErr) return flagErr;
  const Settings& settings = read.settings;
  const int port = static_cast<int>(settings.port.value);
  const std::string& upstream = settings.upstream.value;
  const std::string& cache = settings.cache.value;
  // A key that cannot be read stops the service before it serves anything
  // that key would have to vouch for.
  auto [keys, keyErr] = loadTrustedKeys(settings.trust.value);
  if (keyErr) return keyErr;

  auto [sink, sinkErr] = newLogger(settings.logPath.value, sys::writeStderr);
  if (sinkErr) return sinkErr;
  CloseOnExit closeSink(sink.close);
  Logger& log = *sink.logger;
  for (const std::string& note : read.notes) log.write(note);

  auto [running, probeErr] = alreadyRunning(port);
  if (probeErr) {
    log.printf("端口探测：%v", probeErr);
  } else if (running) {
    log.printf("已有一个 %s 在 127.0.0.1:%d 运行，本次退出", kAppName, port);
    return Error();
  }

  // Descriptors for every connection, the files sent and the upstream's.
  sys::raiseOpenFileLimit();
  // The client tells in the log which way it takes to the upstream, once its
  // thread has found out (the user's proxy script may be slow).
  HttpClientOptions client{.log = &log};
  parseProxySetting(settings.proxy.value, &client.proxy);  // checked with the flags and policies
  // Declared before the service, whose serve loops wake it, it ends after it.
  std::unique_ptr<sys::StopWatcher> stopWatcher;
  Service service(upstream, cache, log, client,
                  ReleaseTrust{std::move(keys), settings.app.value, settings.channel.value, settings.early.value},
                  serviceFacts(settings), timingsOf(settings));
  // Stop requests are heard from here on, on this thread once it serves.
  stopWatcher = sys::StopWatcher::start();
  // The start-up check is under way from here on; requests do not wait for
  // it beyond the short wait for files that are not cached.
  service.startChecks(log);
  if (Error err = service.listen("127.0.0.1", port, "IPv4", log)) report.listenerFailed("127.0.0.1", err);
  if (Error err = service.listen("::1", port, "IPv6", log)) report.listenerFailed("::1", err);
  if (!service.listening()) return errorf("无法监听 127.0.0.1:%d（端口被占用？）", port);
  service.serve([watcher = stopWatcher.get()] { watcher->wake(); });
  log.printf("%s v%s 监听 :%d（缓存 %s，上游 %s）", kAppName, kBuildVersion, port, cache, upstream);
  report.serving();

  return stopped(waitForTheEnd(service, *stopWatcher, log), log);
}

}  // namespace

namespace {

// A list of key files by their names alone: where a publisher's key files
// lie on this machine is no one else's business.
std::string keyFileNames(std::string_view paths) {
  std::string names;
  while (!paths.empty()) {
    const size_t comma = paths.find(',');
    std::string_view path = trimSpace(paths.substr(0, comma));
    paths = comma == std::string_view::npos ? std::string_view() : paths.substr(comma + 1);
    if (path.empty()) continue;
    const size_t slash = path.find_last_of(fs::kSeparator == '/' ? "/" : "/\\");
    if (!names.empty()) names += ",";
    names += path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  }
  return names;
}

// Where a setting came from, as /__status shows it.
std::string sourceOf(const SettingOrigin& origin) {
  switch (origin.kind) {
    case SettingOrigin::Kind::kDefault: return "default";
    case SettingOrigin::Kind::kFlag: return "flag";
    case SettingOrigin::Kind::kPolicy: break;
  }
  return "policy " + origin.where;
}

}  // namespace

std::vector<ShownSetting> shownSettings(const Settings& s) {
  return {
      {"port", std::to_string(s.port.value), sourceOf(s.port.origin)},
      {"upstream", s.upstream.value, sourceOf(s.upstream.origin)},
      {"cache", s.cache.value, sourceOf(s.cache.origin)},
      {"log", s.logPath.value, sourceOf(s.logPath.origin)},
      {"proxy", redactAddressCredentials(s.proxy.value), sourceOf(s.proxy.origin)},
      {"trust", keyFileNames(s.trust.value), sourceOf(s.trust.origin)},
      {"app", s.app.value, sourceOf(s.app.origin)},
      {"channel", s.channel.value, sourceOf(s.channel.origin)},
      {"check-every", durationText(s.checkEvery.value), sourceOf(s.checkEvery.origin)},
      {"early", s.early.value ? "true" : "false", sourceOf(s.early.origin)},
  };
}

SettingsRead settingsOfAPlainStart(PolicySource& policies) { return parseSettings({}, policies).first; }

Error cmdServe(const std::vector<std::string>& args) {
  // A `start` that started this process learns at once why it did not come
  // up, or that it serves.
  StartReport report = StartReport::fromStarter();
  std::unique_ptr<PolicySource> policies = systemPolicySource();
  Error err = serve(args, *policies, report);
  report.finished(err);
  return err;
}

}  // namespace pw
