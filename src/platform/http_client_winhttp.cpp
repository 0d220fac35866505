// The HTTP client on WinHTTP, in asynchronous mode. Each hop runs on a
// request handle whose completions arrive through WinHTTP's status callback;
// the callback takes the next step, so no thread of ours waits for a hop. A
// hop's deadline is a timer of the system's thread pool, and the end of a
// hop is reported through that pool too, never on the caller's thread.
//
// One step of a hop runs at a time: a completion that arrives while a step
// runs (on another thread, or inside the call that the step is making) is
// left for that step to take next. Only the thread that runs a step passes
// the handle to WinHTTP, and the handle is closed only by such a thread when
// the hop has ended, so a closed handle is never used again.
//
// A hop first learns its route (the proxy router may run the user's proxy
// script on a thread of the pool), then tries the route's ways in order: a
// way that cannot be connected to gives its place to the next, on a handle
// of its own whose completions alone count from then on. WinHTTP ignores a
// proxy set per request, so each proxy has a session of its own.

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <thread>
#include <string_view>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/http_client.h"
#include "platform/http_client_common.h"
#include "platform/http_url.h"
#include "platform/proxy_env.h"
#include "platform/proxy_route.h"
#include "platform/proxy_system.h"
#include "platform/wide_win32.h"
#include "platform/winhttp_errors_win32.h"

namespace pw {
namespace {

using http_detail::Hop;
using http_detail::HopControl;
using http_detail::HopResult;
using http_detail::urlError;
using win::narrow;
using win::widen;
using Stop = HopResult::Stop;

// Bytes asked for by one read after the buffered ones.
constexpr size_t kReadChunk = 256 << 10;
// A redirect's body is read this far so that its connection can be reused.
constexpr size_t kRedirectDrain = 2 << 10;
// WinHTTP's own timeouts are only a backstop behind the hop's timer, which
// reports the end in the program's words.
constexpr int64_t kBackstopSlackMs = 1000;
// WSAETIMEDOUT, as Wine's WinHTTP reports a timed-out read.
constexpr DWORD kSocketTimedOut = 10060;

struct HandleCloser {
  void operator()(void* h) const {
    if (h) WinHttpCloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The first value of a response header, or none when it is absent.
std::optional<std::string> responseHeader(HINTERNET h, DWORD query) {
  DWORD size = 0;
  DWORD index = 0;
  if (WinHttpQueryHeaders(h, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, &index)) {
    return std::string();
  }
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  index = 0;
  if (!WinHttpQueryHeaders(h, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, &index)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return narrow(value);
}

std::optional<uint64_t> parseLength(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// A userinfo part decoded; a malformed escape stays as written.
std::string decoded(std::string_view s) { return percentDecode(s).value_or(std::string(s)); }

// The user name and password of a URL's userinfo, decoded.
std::pair<std::string, std::string> credentials(const std::string& userinfo) {
  size_t colon = userinfo.find(':');
  if (colon == std::string::npos) return {decoded(userinfo), ""};
  return {decoded(userinfo.substr(0, colon)), decoded(userinfo.substr(colon + 1))};
}

std::string systemText(DWORD code) { return win::winhttpErrorText(code); }

std::string tlsReason(DWORD code, DWORD flags) {
  auto verify = [](const std::string& problem) { return http_detail::certificateRefused(problem); };
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA || code == ERROR_WINHTTP_SECURE_INVALID_CA) {
    return verify(std::string(http_detail::kUnknownAuthority));
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID || code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID) {
    return verify(std::string(http_detail::kHostMismatch));
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID || code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID) {
    return verify(std::string(http_detail::kCertificateExpired));
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED || code == ERROR_WINHTTP_SECURE_CERT_REVOKED) {
    return verify(std::string(http_detail::kCertificateRevoked));
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED || code == ERROR_WINHTTP_SECURE_CERT_REV_FAILED) {
    return verify("certificate revocation could not be checked");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE || code == ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE) {
    return verify("certificate specifies an incompatible key usage");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT || code == ERROR_WINHTTP_SECURE_INVALID_CERT) {
    return verify("certificate is invalid");
  }
  // Wine's WinHTTP refuses a certificate without saying why.
  return http_detail::withCause("tls: handshake failure", "TLS 握手失败");
}

bool isTlsError(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return true;
    default:
      return false;
  }
}


// The certificate authorities of HttpClientOptions::caFile (tests only),
// trusted in place of the system's store. WinHTTP is told to accept an
// unknown authority, host name and dates; each server's chain is then
// checked here to end at one of these, with the system's host name and date
// rules, before anything of the response is read.
class TestAuthority {
 public:
  explicit TestAuthority(const std::string& path) {
    std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    const std::string_view kEnd = "-----END CERTIFICATE-----";
    for (size_t from = 0;;) {
      size_t begin = pem.find("-----BEGIN CERTIFICATE-----", from);
      if (begin == std::string::npos) break;
      size_t end = pem.find(kEnd, begin);
      if (end == std::string::npos) break;
      end += kEnd.size();
      from = end;
      DWORD size = 0;
      const char* text = pem.data() + begin;
      const DWORD length = static_cast<DWORD>(end - begin);
      if (!CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) continue;
      std::string der(size, '\0');
      if (!CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size,
                                nullptr, nullptr)) {
        continue;
      }
      if (CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                                           CERT_STORE_ADD_ALWAYS, nullptr)) {
        ++count_;
      }
    }
    if (count_ == 0) loadError_ = format("no certificate authority could be read from %q", path);
  }
  ~TestAuthority() {
    if (store_) CertCloseStore(store_, 0);
  }
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& loadError() const { return loadError_; }

  // Why the certificate of the server that `h` talks to is refused, or
  // nothing when its chain ends at one of these authorities and fits `host`.
  std::optional<std::string> refusal(HINTERNET h, const std::string& host) const {
    auto verify = [](std::string_view problem) { return http_detail::certificateRefused(std::string(problem)); };
    PCCERT_CONTEXT server = nullptr;
    DWORD size = sizeof server;
    if (!WinHttpQueryOption(h, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server) {
      return verify("no certificate from the server");
    }
    std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> serverCert(server,
                                                                                         CertFreeCertificateContext);
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    CertAddStoreToCollection(extra, store_, 0, 0);
    if (server->hCertStore) CertAddStoreToCollection(extra, server->hCertStore, 0, 0);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const BOOL built = CertGetCertificateChain(nullptr, server, nullptr, extra, &para, 0, nullptr, &chain);
    CertCloseStore(extra, 0);
    if (!built || !chain) return verify("certificate is invalid");
    std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> chainHolder(chain,
                                                                                              CertFreeCertificateChain);
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT ours =
        CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
    if (!ours) return verify(http_detail::kUnknownAuthority);
    CertFreeCertificateContext(ours);

    std::wstring serverName = widen(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    ssl.pwszServerName = serverName.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
      return verify("certificate is invalid");
    }
    switch (static_cast<DWORD>(status.dwError)) {
      case 0:
        break;
      case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
        return verify(http_detail::kHostMismatch);
      case static_cast<DWORD>(CERT_E_EXPIRED):
        return verify(http_detail::kCertificateExpired);
      default:
        return verify("certificate is invalid");
    }
    const DWORD tolerated = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                            CERT_TRUST_IS_OFFLINE_REVOCATION;
    if (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) {
      return verify(http_detail::kCertificateExpired);
    }
    if (chain->TrustStatus.dwErrorStatus & ~tolerated) return verify("certificate is invalid");
    return std::nullopt;
  }

 private:
  HCERTSTORE store_ = nullptr;
  int count_ = 0;
  std::string loadError_;
};

class WinHttpRunner;
class Request;

// What WinHTTP hands to the status callback of one handle: the hop, and which
// of its attempts the handle belongs to. WinHTTP frees it with the handle's
// last callback.
struct HandleTag {
  std::shared_ptr<Request> request;
  unsigned attempt;
};

// One hop on WinHTTP request handles. Kept alive by the runner until its
// end has been reported, by WinHTTP until each handle's last callback, by a
// route look-up until it answers, and by its timer until the timer is gone.
class Request : public HopControl, public std::enable_shared_from_this<Request> {
 public:
  Request(WinHttpRunner& runner, Hop hop, std::function<void(HopResult)> ended)
      : runner_(runner), hop_(std::move(hop)), ended_(std::move(ended)) {}

  // Asks for the hop's route, then opens the handles and sends the request
  // (on a thread of the pool).
  void begin();
  void stop() override { halt(Stop::kCancelled); }
  // Ends the hop early, unless it has ended.
  void halt(Stop why);

  // What WinHTTP's status callback hands over for a handle of `attempt`.
  void onStatus(unsigned attempt, DWORD status, void* info, DWORD length);

 private:
  enum class Phase { kRouting, kSending, kReceiving, kQuerying, kReadingBuffered, kReadingMore };

  struct Completion {
    DWORD error = 0;  // 0 for success
    DWORD bytes = 0;  // bytes available, or bytes a read delivered
  };

  void routed(http_detail::ProxyRoute route);
  void takeRoute();
  void deliver(unsigned attempt, Completion c);
  // Runs steps while completions wait, with mu_ held between them.
  void drive(std::unique_lock<std::mutex>& lock);
  void step(Completion c);

  // The calls a step makes; each leads to one completion.
  void call(Phase next, BOOL ok);
  void openWay(size_t way);
  void nextWay();
  void send();
  void afterSend();
  void afterHeaders();
  void signIn();
  void queryBody();
  void afterQuery(Completion c);
  void afterRead(Completion c);
  void readPiece(Phase next, size_t want);
  void endBody(bool truncated);
  void bodyFailed(DWORD code);
  void fail(DWORD code);

  // The end of the hop: recorded once; the handle is closed and the end
  // reported by the thread that leaves the step.
  void finish(Stop stop, Error err = Error());
  void closeUp();
  void closeHandles();

  Error configure(const std::optional<HttpUrl>& proxy);
  void armTimer();
  static void CALLBACK onTimer(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER);
  Error failure(DWORD code, bool readingBody);
  Error signInRefused(const std::string& why);
  // What the route adds to the text of a failure on it: "；..." or "".
  std::string routeNote() const;

  WinHttpRunner& runner_;
  const Hop hop_;
  std::function<void(HopResult)> ended_;

  // Touched only by the thread that runs a step.
  http_detail::ProxyRoute route_;
  size_t way_ = 0;                // the way being tried
  std::vector<std::string> skipped_;  // ways that could not be connected to
  int signIns_ = 0;               // answers to the proxy's 407
  Handle connection_;
  HINTERNET request_ = nullptr;   // closed through closeHandles()
  HandleTag* tag_ = nullptr;      // until WinHTTP has taken it
  DWORD_PTR context_ = 0;         // the tag of the current handle
  std::optional<HttpUrl> proxy_;
  Phase phase_ = Phase::kRouting;
  std::optional<uint64_t> announced_;
  size_t limit_ = 0;         // of the body being read (the hop's, or the redirect drain)
  size_t readFrom_ = 0;      // where the read in flight puts its bytes
  size_t readWant_ = 0;
  HopResult result_;
  // WinHTTP reads into it; it stays here while a read may be in flight.
  std::string body_;

  PTP_TIMER timer_ = nullptr;
  std::shared_ptr<Request> timerKeep_;

  std::mutex mu_;  // guards the members below
  bool inStep_ = false;              // a thread runs a step
  std::optional<Completion> queued_;  // a completion waiting for a step
  std::optional<Stop> halt_;          // asked to end early
  std::optional<http_detail::ProxyRoute> arrived_;  // the route, until a step takes it
  unsigned attempt_ = 0;              // whose completions count; changed by a step
  bool ended_flag_ = false;           // the end is recorded
  bool closed_ = false;
  DWORD tlsFlags_ = 0;                // what a failed certificate check reported
};

void CALLBACK statusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* tag = reinterpret_cast<HandleTag*>(context);
  if (!tag) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete tag;  // the handle's last callback
    return;
  }
  tag->request->onStatus(tag->attempt, status, info, length);
}

class WinHttpRunner : public http_detail::HopRunner {
 public:
  explicit WinHttpRunner(const HttpClientOptions& options)
      : options_(options),
        router_(options.proxy, ProxyEnv::fromEnvironment(), http_detail::systemProxyFor(options), options.log,
                [this](std::function<void()> fn) { post(std::move(fn)); }) {
    if (!options.caFile.empty()) authority_ = std::make_unique<TestAuthority>(options.caFile);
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

  // Reports a hop's end from the pool and forgets the hop.
  void report(std::shared_ptr<Request> r, std::function<void(HopResult)> ended, HopResult result) {
    post([this, r = std::move(r), ended = std::move(ended), result = std::move(result)]() mutable {
      ended(std::move(result));
      std::lock_guard lock(mu_);
      live_.erase(r);
    });
  }

  // The session for requests through `proxy` (or direct ones), made on first
  // use. Each keeps its own pool of connections.
  HINTERNET sessionFor(const std::optional<HttpUrl>& proxy) {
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

  http_detail::ProxyRouter& router() { return router_; }
  const TestAuthority* authority() const { return authority_.get(); }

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

  const HttpClientOptions options_;
  std::unique_ptr<TestAuthority> authority_;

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

void Request::begin() {
  {
    std::lock_guard lock(mu_);
    if (ended_flag_) return;
    inStep_ = true;
  }
  // The time limit counts from here: a proxy script that is slow to answer
  // takes its share of it.
  armTimer();
  phase_ = Phase::kRouting;
  runner_.router().route(hop_.url, [self = shared_from_this()](http_detail::ProxyRoute route) {
    self->routed(std::move(route));
  });
  std::unique_lock lock(mu_);
  drive(lock);
}

void Request::routed(http_detail::ProxyRoute route) {
  unsigned attempt = 0;
  {
    std::lock_guard lock(mu_);
    arrived_ = std::move(route);
    attempt = attempt_;
  }
  deliver(attempt, Completion{});
}

void Request::takeRoute() {
  std::lock_guard lock(mu_);
  route_ = std::move(*arrived_);
  arrived_.reset();
}

// Opens the handles of one way of the route and sends the request there.
void Request::openWay(size_t way) {
  way_ = way;
  proxy_ = route_.ways[way];
  const HttpUrl& url = hop_.url;
  if (proxy_ && proxy_->scheme != "http") {
    return finish(Stop::kNone,
                  urlError(url, format("proxyconnect tcp: proxy scheme %q is not supported", proxy_->scheme)));
  }
  if (url.scheme == "https" && runner_.authority() && !runner_.authority()->loadError().empty()) {
    return finish(Stop::kNone, urlError(url, runner_.authority()->loadError()));
  }
  // Without a port in the URL, WinHTTP picks the scheme's and leaves it out
  // of the Host header and of the target sent to a proxy, as written.
  int portNumber = INTERNET_DEFAULT_PORT;
  if (!url.port.empty()) {
    portNumber = url.port.size() <= 5 ? std::atoi(url.port.c_str()) : 0;
    if (portNumber <= 0 || portNumber > 65535) {
      return finish(Stop::kNone, urlError(url, format("dial tcp: address %s: invalid port", url.port)));
    }
  }
  HINTERNET session = runner_.sessionFor(proxy_);
  if (!session) return finish(Stop::kNone, urlError(url, systemText(GetLastError())));
  // An IPv6 literal goes in brackets, as it appears in the Host header.
  const std::string server = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  connection_.reset(WinHttpConnect(session, widen(server).c_str(), static_cast<INTERNET_PORT>(portNumber), 0));
  if (!connection_) return finish(Stop::kNone, urlError(url, systemText(GetLastError())));
  std::string object = url.path.empty() ? "/" : url.path;
  if (!url.query.empty() || url.forceQuery) object += "?" + url.query;
  const DWORD openFlags = (url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                          WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  request_ = WinHttpOpenRequest(connection_.get(), L"GET", widen(object).c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, openFlags);
  if (!request_) return finish(Stop::kNone, urlError(url, systemText(GetLastError())));
  // WinHTTP holds a reference of its own until the handle's last callback,
  // so a late completion never touches freed memory.
  unsigned attempt = 0;
  {
    std::lock_guard lock(mu_);
    attempt = attempt_;
  }
  tag_ = new HandleTag{shared_from_this(), attempt};
  context_ = reinterpret_cast<DWORD_PTR>(tag_);
  const DWORD events = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                       WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
  if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context_, sizeof context_) ||
      WinHttpSetStatusCallback(request_, statusCallback, events, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return finish(Stop::kNone, urlError(url, systemText(GetLastError())));
  }
  tag_ = nullptr;  // WinHTTP frees it with the handle's last callback
  if (Error err = configure(proxy_)) return finish(Stop::kNone, err);
  send();
}

// The way that could not be connected to gives its place to the next one;
// completions of its handle no longer count.
void Request::nextWay() {
  skipped_.push_back(proxy_ ? "代理 " + proxy_->hostPort() : std::string("直接连接"));
  closeHandles();
  {
    std::lock_guard lock(mu_);
    ++attempt_;
    queued_.reset();
    tlsFlags_ = 0;
  }
  result_ = HopResult();
  signIns_ = 0;
  openWay(way_ + 1);
}

void Request::send() {
  result_.haveResponse = false;
  call(Phase::kSending,
       WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context_));
}

void Request::halt(Stop why) {
  std::unique_lock lock(mu_);
  if (ended_flag_) return;
  if (!halt_) halt_ = why;
  if (inStep_) return;  // the running step ends it
  inStep_ = true;
  drive(lock);
}

void Request::onStatus(unsigned attempt, DWORD status, void* info, DWORD length) {
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && length >= sizeof(DWORD)) {
        std::lock_guard lock(mu_);
        if (attempt == attempt_) tlsFlags_ |= *static_cast<DWORD*>(info);
      }
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      return deliver(attempt, Completion{});
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      return deliver(attempt, Completion{.bytes = info && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0});
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      return deliver(attempt, Completion{.bytes = length});
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      DWORD code = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : 0;
      return deliver(attempt,
                     Completion{.error = code != 0 ? code : static_cast<DWORD>(ERROR_WINHTTP_INTERNAL_ERROR)});
    }
    default:
      return;
  }
}

void Request::deliver(unsigned attempt, Completion c) {
  std::unique_lock lock(mu_);
  // A late completion of a closed handle, or of a way given up.
  if (ended_flag_ || attempt != attempt_) return;
  queued_ = c;
  if (inStep_) return;  // inside our own call, or beside a step: it takes it next
  inStep_ = true;
  drive(lock);
}

void Request::drive(std::unique_lock<std::mutex>& lock) {
  while (!ended_flag_) {
    if (halt_) {
      const Stop why = *halt_;
      lock.unlock();
      finish(why);
      lock.lock();
      break;
    }
    if (!queued_) break;
    const Completion c = *queued_;
    queued_.reset();
    lock.unlock();
    step(c);
    lock.lock();
  }
  inStep_ = false;
  const bool close = ended_flag_ && !closed_;
  closed_ = closed_ || close;
  lock.unlock();
  if (close) closeUp();
}

void Request::step(Completion c) {
  switch (phase_) {
    case Phase::kRouting:
      takeRoute();
      return openWay(0);
    case Phase::kSending:
      if (c.error != 0) return fail(c.error);
      return afterSend();
    case Phase::kReceiving:
      if (c.error != 0) return fail(c.error);
      return afterHeaders();
    case Phase::kQuerying:
      return afterQuery(c);
    case Phase::kReadingBuffered:
    case Phase::kReadingMore:
      return afterRead(c);
  }
}

void Request::call(Phase next, BOOL ok) {
  phase_ = next;
  if (ok) return;  // its completion comes through the callback
  const DWORD code = GetLastError();
  std::lock_guard lock(mu_);
  queued_ = Completion{.error = code != 0 ? code : static_cast<DWORD>(ERROR_WINHTTP_INTERNAL_ERROR)};
}

void Request::afterSend() {
  if (hop_.url.scheme == "https" && runner_.authority()) {
    if (std::optional<std::string> why = runner_.authority()->refusal(request_, hop_.url.host)) {
      return finish(Stop::kNone, urlError(hop_.url, *why));
    }
  }
  call(Phase::kReceiving, WinHttpReceiveResponse(request_, nullptr));
}

void Request::afterHeaders() {
  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &size, WINHTTP_NO_HEADER_INDEX);
  result_.haveResponse = true;
  result_.status = static_cast<int>(status);
  if (status == 407 && proxy_) return signIn();
  result_.contentType = responseHeader(request_, WINHTTP_QUERY_CONTENT_TYPE).value_or("");
  result_.location = responseHeader(request_, WINHTTP_QUERY_LOCATION).value_or("");
  result_.etag = responseHeader(request_, WINHTTP_QUERY_ETAG).value_or("");
  result_.lastModified = responseHeader(request_, WINHTTP_QUERY_LAST_MODIFIED).value_or("");
  result_.retryAfter = responseHeader(request_, WINHTTP_QUERY_RETRY_AFTER).value_or("");
  result_.redirecting = http_detail::followsRedirect(status, result_.location);
  // A chunked body's length is known only at its end. A 304 or 204 has no
  // body whatever length it announces (a 304 names the length of the copy
  // the caller already has).
  const bool bodiless = status == 304 || status == 204;
  if (!bodiless && !responseHeader(request_, WINHTTP_QUERY_TRANSFER_ENCODING)) {
    announced_ = parseLength(responseHeader(request_, WINHTTP_QUERY_CONTENT_LENGTH));
  }
  if (result_.redirecting) {
    // Read a little of the body so that a short one leaves the connection
    // reusable; what happens there does not matter.
    if (announced_ && *announced_ > kRedirectDrain) return finish(Stop::kNone);
    limit_ = kRedirectDrain;
  } else {
    limit_ = hop_.bodyLimit;
    if (announced_) body_.reserve(static_cast<size_t>(std::min<uint64_t>(*announced_, limit_)));
  }
  queryBody();
}

// The proxy asks who we are: the user name and password of its URL where
// it has them, else the user's own logon for Negotiate or NTLM, the schemes
// of company proxies. Only the proxy is allowed the logon: the request's
// policy lets it go to no server, and the servers are never on the bypass
// list of a request that goes through a proxy. The request is then sent
// again on the same handle; a proxy that still refuses ends the hop.
void Request::signIn() {
  DWORD offered = 0, first = 0, target = 0;
  if (!WinHttpQueryAuthSchemes(request_, &offered, &first, &target)) offered = 0;
  const bool haveUser = !proxy_->userinfo.empty();
  DWORD scheme = 0;
  const char* name = "";
  for (auto [candidate, candidateName, needsUser] :
       {std::tuple{DWORD{WINHTTP_AUTH_SCHEME_BASIC}, "Basic", true},
        std::tuple{DWORD{WINHTTP_AUTH_SCHEME_NEGOTIATE}, "Negotiate", false},
        std::tuple{DWORD{WINHTTP_AUTH_SCHEME_NTLM}, "NTLM", false},
        std::tuple{DWORD{WINHTTP_AUTH_SCHEME_DIGEST}, "Digest", true}}) {
    if ((offered & candidate) && (haveUser || !needsUser)) {
      scheme = candidate;
      name = candidateName;
      break;
    }
  }
  if (scheme == 0) {
    const bool wantsPassword = offered & (WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_DIGEST);
    return finish(Stop::kNone, signInRefused(std::string(wantsPassword ? http_detail::kSignInNeedsPassword
                                                                      : http_detail::kSignInUnsupported)));
  }
  // A logon of Negotiate or NTLM may take one round more than a password.
  const int rounds = scheme == WINHTTP_AUTH_SCHEME_BASIC || scheme == WINHTTP_AUTH_SCHEME_DIGEST ? 1 : 2;
  if (signIns_ >= rounds) return finish(Stop::kNone, signInRefused(http_detail::signInTried(name, haveUser)));
  ++signIns_;
  BOOL set = FALSE;
  if (haveUser) {
    auto [user, password] = credentials(proxy_->userinfo);
    set = WinHttpSetCredentials(request_, WINHTTP_AUTH_TARGET_PROXY, scheme, widen(user).c_str(),
                                widen(password).c_str(), nullptr);
  } else {
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM;
    WinHttpSetOption(request_, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    set = WinHttpSetCredentials(request_, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr, nullptr);
  }
  if (!set) return finish(Stop::kNone, signInRefused(format("%s 登录无法开始：%s", name, systemText(GetLastError()))));
  send();
}

// Reads at most the limit of the body. A body that ends exactly at the
// limit is read to its end, so that its connection stays usable; a longer
// one is left unread.
//
// Each round first takes what WinHTTP reports as buffered, then asks for a
// larger piece. Some WinHTTP versions serve a read on the calling thread
// while bytes are buffered, and would block there for the rest of a large
// one; with the buffer emptied the larger read waits on WinHTTP's own thread
// and spans many network reads, where one round per buffered piece would
// cost a thread hand-over per 8 KiB.
void Request::queryBody() {
  const size_t have = body_.size();
  if (have == limit_ && (!announced_ || *announced_ != have)) return endBody(false);
  call(Phase::kQuerying, WinHttpQueryDataAvailable(request_, nullptr));
}

void Request::afterQuery(Completion c) {
  if (c.error != 0) return bodyFailed(c.error);
  const size_t have = body_.size();
  if (c.bytes == 0) return endBody(announced_ && *announced_ > have);
  if (have == limit_) return endBody(false);  // more than announced: left unread
  readPiece(Phase::kReadingBuffered, std::min<size_t>(c.bytes, limit_ - have));
}

void Request::readPiece(Phase next, size_t want) {
  readFrom_ = body_.size();
  readWant_ = want;
  body_.resize(readFrom_ + want);
  call(next, WinHttpReadData(request_, body_.data() + readFrom_, static_cast<DWORD>(want), nullptr));
}

void Request::afterRead(Completion c) {
  body_.resize(readFrom_ + std::min<size_t>(c.error != 0 ? 0 : c.bytes, readWant_));
  if (c.error != 0) return bodyFailed(c.error);
  if (c.bytes == 0) return endBody(announced_ && *announced_ > readFrom_);
  if (phase_ == Phase::kReadingBuffered && body_.size() < limit_) {
    return readPiece(Phase::kReadingMore, std::min(kReadChunk, limit_ - body_.size()));
  }
  queryBody();
}

void Request::bodyFailed(DWORD code) {
  if (result_.redirecting) return finish(Stop::kNone);
  fail(code);
}

void Request::endBody(bool truncated) {
  if (result_.redirecting) return finish(Stop::kNone);
  if (truncated) return finish(Stop::kNone, urlError(hop_.url, std::string("unexpected EOF")));
  result_.body = std::move(body_);
  finish(Stop::kNone);
}

void Request::fail(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case kSocketTimedOut:
      return finish(Stop::kDeadline);
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      if (Clock::now() >= hop_.deadline) return finish(Stop::kDeadline);
      break;
    default:
      break;
  }
  const bool unreachable = code == ERROR_WINHTTP_CANNOT_CONNECT || code == ERROR_WINHTTP_NAME_NOT_RESOLVED;
  if (unreachable && !result_.haveResponse && way_ + 1 < route_.ways.size()) return nextWay();
  finish(Stop::kNone, failure(code, result_.haveResponse && !result_.redirecting));
}

void Request::finish(Stop stop, Error err) {
  std::lock_guard lock(mu_);
  if (ended_flag_) return;
  ended_flag_ = true;
  result_.stop = stop;
  result_.err = std::move(err);
}

// Closing ends any call still in flight; its buffer stays with this
// object, which WinHTTP keeps until the handle's last callback.
void Request::closeHandles() {
  if (request_) WinHttpCloseHandle(request_);
  request_ = nullptr;
  delete tag_;  // only when WinHTTP never took it
  tag_ = nullptr;
  connection_.reset();
}

void Request::closeUp() {
  closeHandles();
  if (timer_) {
    // Waiting for the timer's callbacks must not happen on the timer's
    // own thread, which may be this one.
    runner_.post([timer = timer_, keep = std::move(timerKeep_)] {
      SetThreadpoolTimer(timer, nullptr, 0, 0);
      WaitForThreadpoolTimerCallbacks(timer, TRUE);
      CloseThreadpoolTimer(timer);
    });
    timer_ = nullptr;
  }
  HopResult r = std::move(result_);
  if (r.stop != Stop::kNone || r.err) r.body.clear();
  runner_.report(shared_from_this(), std::move(ended_), std::move(r));
}

void Request::armTimer() {
  if (hop_.deadline == Clock::time_point::max()) return;
  timer_ = CreateThreadpoolTimer(onTimer, this, nullptr);
  if (!timer_) return;  // WinHTTP's own timeouts remain
  timerKeep_ = shared_from_this();
  // A relative due time, in units of 100 ns, as a negative number.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(hop_.deadline - Clock::now()).count();
  ULARGE_INTEGER due;
  due.QuadPart = static_cast<ULONGLONG>(-std::max<int64_t>(left / 100 + 1, 1));
  FILETIME when{due.LowPart, due.HighPart};
  SetThreadpoolTimer(timer_, &when, 0, 0);
}

void CALLBACK Request::onTimer(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER) {
  static_cast<Request*>(context)->halt(Stop::kDeadline);
}

// Sets what every request carries: no cookies, no redirects of WinHTTP's
// own, no automatic logon (a proxy that asks gets it in signIn()),
// WinHTTP's timeouts behind the deadline, the caller's headers and any
// credentials of the URLs.
Error Request::configure(const std::optional<HttpUrl>& proxy) {
  const HttpUrl& url = hop_.url;
  HINTERNET h = request_;
  DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  if (!WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable)) {
    return urlError(url, systemText(GetLastError()));
  }
  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  if (url.scheme == "https" && runner_.authority()) {
    // The test authority, the host name and the dates are checked here once
    // the request is sent (tests only): Wine's WinHTTP reports its own
    // refusals without saying why.
    DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                     SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
    WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security);
  }

  int backstop = 0;  // 0: no limit
  if (hop_.deadline != Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hop_.deadline - Clock::now()).count();
    backstop = static_cast<int>(std::clamp<int64_t>(left + kBackstopSlackMs, 1, INT_MAX));
  }
  WinHttpSetTimeouts(h, backstop, backstop, backstop, backstop);

  std::map<std::string, bool> seen;
  for (const auto& [name, value] : *hop_.headers) {
    std::string lower = name;
    for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    // The first value of a name replaces what WinHTTP would send itself.
    DWORD flags = WINHTTP_ADDREQ_FLAG_ADD;
    if (!seen[lower] && !value.empty()) flags |= WINHTTP_ADDREQ_FLAG_REPLACE;
    seen[lower] = true;
    std::wstring line = widen(name + ": " + value);
    if (!WinHttpAddRequestHeaders(h, line.c_str(), static_cast<DWORD>(line.size()), flags)) {
      return urlError(url, format("invalid header %q: %s", name, systemText(GetLastError())));
    }
  }
  if (!url.userinfo.empty() && !seen["authorization"]) {
    auto [user, password] = credentials(url.userinfo);
    std::wstring line = widen("Authorization: Basic " + base64Encode(user + ":" + password));
    WinHttpAddRequestHeaders(h, line.c_str(), static_cast<DWORD>(line.size()), WINHTTP_ADDREQ_FLAG_ADD);
  }
  if (proxy && !proxy->userinfo.empty()) {
    auto [user, password] = credentials(proxy->userinfo);
    WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, widen(user).c_str(),
                          widen(password).c_str(), nullptr);
  }
  return Error();
}

// The error of a failed call, in the words of the rest of the program.
Error Request::failure(DWORD code, bool readingBody) {
  using http_detail::withCause;
  const HttpUrl& url = hop_.url;
  const std::string via = proxy_ ? "proxyconnect tcp: " : "";
  const HttpUrl& dialed = proxy_ ? *proxy_ : url;
  const std::string unreachable = std::string(http_detail::kCauseProxyUnreachable) + " " + dialed.hostPort();
  switch (code) {
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return urlError(url, std::string("net/http: request canceled"));
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return urlError(url, withCause(via + "dial tcp: lookup " + dialed.host + ": no such host",
                                     (proxy_ ? unreachable : std::string(http_detail::kCauseNameNotResolved)) +
                                         routeNote()));
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return urlError(url, withCause(via + "dial tcp " + dialed.hostPort() + ": connect: connection refused",
                                     (proxy_ ? unreachable : std::string(http_detail::kCauseConnectionRefused)) +
                                         routeNote()));
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return urlError(url, std::string(readingBody ? "unexpected EOF" : "EOF"));
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return urlError(url, std::string("net/http: malformed HTTP response"));
    default:
      break;
  }
  if (isTlsError(code)) {
    DWORD flags = 0;
    {
      std::lock_guard lock(mu_);
      flags = tlsFlags_;
    }
    return urlError(url, tlsReason(code, flags));
  }
  return urlError(url, systemText(code));
}

Error Request::signInRefused(const std::string& why) {
  return urlError(hop_.url, http_detail::proxySignInRefused(*proxy_, why));
}

std::string Request::routeNote() const {
  std::string note;
  for (const std::string& way : skipped_) note += "；" + way + "不通";
  if (!route_.fallback.empty()) note += "；" + route_.fallback + "，已改为" + route_.waysText();
  return note;
}

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options) {
  return http_detail::newRedirectingClient(options, std::make_unique<WinHttpRunner>(options));
}

}  // namespace pw
