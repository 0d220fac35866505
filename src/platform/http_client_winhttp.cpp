// The HTTP client on WinHTTP, in asynchronous mode. Each hop runs on a
// request handle whose completions arrive through WinHTTP's status callback;
// the callback takes the next step, so no thread of ours waits for a hop. A
// hop's deadline is a timer of the system's thread pool, and the end of a
// hop is reported through that pool too, never on the caller's thread.
//
// A hop runs on request handles of its own (winhttp_request_win32.h). WinHTTP
// ignores a proxy set per request, so each proxy has a session of its own.

#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http_client.h"
#include "platform/http_client_common.h"
#include "platform/http_url.h"
#include "platform/proxy_env.h"
#include "platform/proxy_route.h"
#include "platform/wide_win32.h"
#include "platform/winhttp_request_win32.h"
#include "platform/winhttp_trust_win32.h"

namespace pw {
namespace {

using win::ChosenRoots;
using win::Handle;
using win::Request;
using win::RequestRunner;
using win::widen;
using Stop = http_detail::HopResult::Stop;
using http_detail::Hop;
using http_detail::HopControl;
using http_detail::HopResult;

class WinHttpRunner : public http_detail::HopRunner, public RequestRunner {
 public:
  WinHttpRunner(const HttpClientOptions& options, const HttpClientSystem& system)
      : router_(options.proxy, ProxyEnv::fromEnvironment(), system.proxy, options.log,
                [this](std::function<void()> fn) { post(std::move(fn)); }) {
    if (auto certificates = system.roots->certificates()) roots_ = std::make_unique<ChosenRoots>(*certificates);
  }

  ~WinHttpRunner() override {
    std::vector<std::shared_ptr<Request>> live;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      live.assign(live_.begin(), live_.end());
    }
    for (auto& r : live) r->halt(Stop::kCancelled);
    live.clear();
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return live_.empty() && posted_ == 0; });
    sessions_.clear();
  }

  std::shared_ptr<HopControl> startHop(Hop hop, std::function<void(HopResult)> ended) override {
    auto r = std::make_shared<Request>(*this, std::move(hop), std::move(ended));
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      stopping = stopping_;
      live_.insert(r);
    }
    if (stopping) r->halt(Stop::kCancelled);
    post([r] { r->begin(); });
    return r;
  }

  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      ++posted_;
    }
    auto* job = new Job{this, std::move(fn)};
    if (!TrySubmitThreadpoolCallback(runJob, job, nullptr)) {
      std::thread([job] { runJob(nullptr, job); }).detach();
    }
  }

  void report(std::shared_ptr<Request> r, std::function<void(HopResult)> ended, HopResult result) override {
    post([this, r = std::move(r), ended = std::move(ended), result = std::move(result)]() mutable {
      ended(std::move(result));
      std::lock_guard lock(mu_);
      live_.erase(r);
    });
  }

  // Made on first use; each keeps its own pool of connections.
  HINTERNET sessionFor(const std::optional<HttpUrl>& proxy) override {
    const std::string key = proxy ? proxy->hostPort() : std::string();
    std::lock_guard lock(mu_);
    Handle& session = sessions_[key];
    if (session) return session.get();
    const std::wstring proxyName = widen(key);
    session.reset(WinHttpOpen(nullptr, proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                              proxy ? proxyName.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                              WINHTTP_FLAG_ASYNC));
    if (!session) return nullptr;
    // HTTP/2 where the system offers it; older systems refuse the option.
    DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof protocols);
    return session.get();
  }

  http_detail::ProxyRouter& router() override { return router_; }
  std::vector<RouteUsed> routesUsed() const override { return router_.routesUsed(); }
  const ChosenRoots* roots() const override { return roots_.get(); }

 private:
  struct Job {
    WinHttpRunner* runner;
    std::function<void()> fn;
  };

  static void CALLBACK runJob(PTP_CALLBACK_INSTANCE, void* context) {
    std::unique_ptr<Job> job(static_cast<Job*>(context));
    job->fn();
    job->fn = nullptr;  // what it holds goes before the runner may
    WinHttpRunner& runner = *job->runner;
    std::lock_guard lock(runner.mu_);
    if (--runner.posted_ == 0 && runner.live_.empty()) runner.idle_.notify_all();
  }

  std::unique_ptr<ChosenRoots> roots_;

  std::mutex mu_;  // guards the members below
  std::condition_variable idle_;
  bool stopping_ = false;
  size_t posted_ = 0;  // jobs submitted and not yet done
  std::set<std::shared_ptr<Request>> live_;
  // "" for direct requests, else the proxy's "host:port".
  std::map<std::string, Handle> sessions_;

  // Its look-ups run as posted jobs, which the destructor waits for.
  http_detail::ProxyRouter router_;
};

}  // namespace

// WinHTTP's own decoder (WINHTTP_OPTION_DECOMPRESSION, Windows 8.1 and
// later) knows gzip and deflate; a WinHTTP that refuses the option (Wine's)
// decodes nothing, and every request then asks for the body as stored.
std::string_view acceptedEncodings() {
  static const std::string_view encodings = [] {
    Handle session(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    DWORD flags = WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE;
    const bool decodes = session && WinHttpSetOption(session.get(), WINHTTP_OPTION_DECOMPRESSION, &flags, sizeof flags);
    return std::string_view(decodes ? "gzip, deflate" : "identity");
  }();
  return encodings;
}

std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options, HttpClientSystem system) {
  return http_detail::newRedirectingClient(options, std::make_unique<WinHttpRunner>(options, system));
}

}  // namespace pw
