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
#include <thread>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "platform/http_client.h"
#include "platform/http_client_common.h"
#include "platform/http_url.h"
#include "platform/proxy_env.h"
#include "platform/wide_win32.h"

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

std::string base64(std::string_view in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 2]));
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// The system's text for a WinHTTP error code, for codes without words of ours.
std::string systemText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = GetModuleHandleW(L"winhttp.dll");
  if (module && code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? narrow(std::wstring_view(text, n)) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out.empty() ? format("winhttp error %d", static_cast<int64_t>(code)) : format("%s (winhttp error %d)", out, static_cast<int64_t>(code));
}

std::string tlsReason(DWORD code, DWORD flags) {
  auto verify = [](const char* problem) { return http_detail::certificateRefused(problem); };
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA || code == ERROR_WINHTTP_SECURE_INVALID_CA) {
    return verify("certificate signed by unknown authority");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID || code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID) {
    return verify("certificate is not valid for the requested host");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID || code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID) {
    return verify("certificate has expired or is not yet valid");
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED || code == ERROR_WINHTTP_SECURE_CERT_REVOKED) {
    return verify("certificate has been revoked");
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
  return "tls: handshake failure";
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
    auto verify = [](const char* problem) { return http_detail::certificateRefused(problem); };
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
    if (!ours) return verify("certificate signed by unknown authority");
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
        return verify("certificate is not valid for the requested host");
      case static_cast<DWORD>(CERT_E_EXPIRED):
        return verify("certificate has expired or is not yet valid");
      default:
        return verify("certificate is invalid");
    }
    const DWORD tolerated = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                            CERT_TRUST_IS_OFFLINE_REVOCATION;
    if (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) {
      return verify("certificate has expired or is not yet valid");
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

// One hop on a WinHTTP request handle. Kept alive by the runner until its
// end has been reported, by WinHTTP until the handle's last callback, and by
// its timer until the timer is gone.
class Request : public HopControl, public std::enable_shared_from_this<Request> {
 public:
  Request(WinHttpRunner& runner, Hop hop, std::function<void(HopResult)> ended)
      : runner_(runner), hop_(std::move(hop)), ended_(std::move(ended)) {}

  // Opens the handles and sends the request (on a thread of the pool).
  void begin();
  void stop() override { halt(Stop::kCancelled); }
  // Ends the hop early, unless it has ended.
  void halt(Stop why);

  // What WinHTTP's status callback hands over for this request's handle.
  void onStatus(DWORD status, void* info, DWORD length);

 private:
  enum class Phase { kSending, kReceiving, kQuerying, kReadingBuffered, kReadingMore };

  struct Completion {
    DWORD error = 0;  // 0 for success
    DWORD bytes = 0;  // bytes available, or bytes a read delivered
  };

  void deliver(Completion c);
  // Runs steps while completions wait, with mu_ held between them.
  void drive(std::unique_lock<std::mutex>& lock);
  void step(Completion c);

  // The calls a step makes; each leads to one completion.
  void call(Phase next, BOOL ok);
  void afterSend();
  void afterHeaders();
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

  Error configure(const std::optional<HttpUrl>& proxy);
  void armTimer();
  static void CALLBACK onTimer(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER);
  Error failure(DWORD code, bool readingBody);

  WinHttpRunner& runner_;
  const Hop hop_;
  std::function<void(HopResult)> ended_;

  // The handles, touched only by the thread that runs a step.
  Handle connection_;
  HINTERNET request_ = nullptr;  // closed through closeUp()
  std::shared_ptr<Request>* keep_ = nullptr;  // WinHTTP's reference, until it takes it
  std::optional<HttpUrl> proxy_;
  Phase phase_ = Phase::kSending;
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
  bool ended_flag_ = false;           // the end is recorded
  bool closed_ = false;
  DWORD tlsFlags_ = 0;                // what a failed certificate check reported
};

void CALLBACK statusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* keep = reinterpret_cast<std::shared_ptr<Request>*>(context);
  if (!keep) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete keep;  // the handle's last callback
    return;
  }
  (*keep)->onStatus(status, info, length);
}

class WinHttpRunner : public http_detail::HopRunner {
 public:
  explicit WinHttpRunner(const HttpClientOptions& options)
      : options_(options), proxyEnv_(ProxyEnv::fromEnvironment()) {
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

  const ProxyEnv& proxyEnv() const { return proxyEnv_; }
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
  const ProxyEnv proxyEnv_;
  std::unique_ptr<TestAuthority> authority_;

  std::mutex mu_;  // guards the members below
  std::condition_variable idle_;
  bool stopping_ = false;
  size_t posted_ = 0;  // jobs submitted and not yet done
  std::set<std::shared_ptr<Request>> live_;
  // "" for direct requests, else the proxy's "host:port".
  std::map<std::string, Handle> sessions_;
};

void Request::begin() {
  {
    std::lock_guard lock(mu_);
    if (ended_flag_) return;
    inStep_ = true;
  }
  [&] {
    const HttpUrl& url = hop_.url;
    proxy_ = proxyFor(runner_.proxyEnv(), url);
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
    keep_ = new std::shared_ptr<Request>(shared_from_this());
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(keep_);
    const DWORD events = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                         WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
        WinHttpSetStatusCallback(request_, statusCallback, events, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return finish(Stop::kNone, urlError(url, systemText(GetLastError())));
    }
    keep_ = nullptr;  // WinHTTP frees it with the handle's last callback
    if (Error err = configure(proxy_)) return finish(Stop::kNone, err);
    armTimer();
    phase_ = Phase::kSending;
    call(Phase::kSending,
         WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context));
  }();
  std::unique_lock lock(mu_);
  drive(lock);
}

void Request::halt(Stop why) {
  std::unique_lock lock(mu_);
  if (ended_flag_) return;
  if (!halt_) halt_ = why;
  if (inStep_) return;  // the running step ends it
  inStep_ = true;
  drive(lock);
}

void Request::onStatus(DWORD status, void* info, DWORD length) {
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && length >= sizeof(DWORD)) {
        std::lock_guard lock(mu_);
        tlsFlags_ |= *static_cast<DWORD*>(info);
      }
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      return deliver(Completion{});
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      return deliver(Completion{.bytes = info && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0});
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      return deliver(Completion{.bytes = length});
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      DWORD code = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : 0;
      return deliver(Completion{.error = code != 0 ? code : static_cast<DWORD>(ERROR_WINHTTP_INTERNAL_ERROR)});
    }
    default:
      return;
  }
}

void Request::deliver(Completion c) {
  std::unique_lock lock(mu_);
  if (ended_flag_) return;  // a late completion of a closed handle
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
  result_.contentType = responseHeader(request_, WINHTTP_QUERY_CONTENT_TYPE).value_or("");
  result_.location = responseHeader(request_, WINHTTP_QUERY_LOCATION).value_or("");
  result_.etag = responseHeader(request_, WINHTTP_QUERY_ETAG).value_or("");
  result_.lastModified = responseHeader(request_, WINHTTP_QUERY_LAST_MODIFIED).value_or("");
  result_.redirecting = http_detail::followsRedirect(status, result_.location);
  // A chunked body's length is known only at its end.
  if (!responseHeader(request_, WINHTTP_QUERY_TRANSFER_ENCODING)) {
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
  finish(Stop::kNone, failure(code, result_.haveResponse && !result_.redirecting));
}

void Request::finish(Stop stop, Error err) {
  std::lock_guard lock(mu_);
  if (ended_flag_) return;
  ended_flag_ = true;
  result_.stop = stop;
  result_.err = std::move(err);
}

void Request::closeUp() {
  // Closing ends any call still in flight; its buffer stays with this
  // object, which WinHTTP keeps until the handle's last callback.
  if (request_) WinHttpCloseHandle(request_);
  request_ = nullptr;
  delete keep_;  // only when WinHTTP never took it
  keep_ = nullptr;
  connection_.reset();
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
// own, no automatic logon, WinHTTP's timeouts behind the deadline, the
// caller's headers and any credentials of the URLs.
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
    std::wstring line = widen("Authorization: Basic " + base64(user + ":" + password));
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
  const HttpUrl& url = hop_.url;
  const std::string via = proxy_ ? "proxyconnect tcp: " : "";
  const HttpUrl& dialed = proxy_ ? *proxy_ : url;
  switch (code) {
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return urlError(url, std::string("net/http: request canceled"));
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return urlError(url, via + "dial tcp: lookup " + dialed.host + ": no such host");
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return urlError(url, via + "dial tcp " + dialed.hostPort() + ": connect: connection refused");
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

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options) {
  return http_detail::newRedirectingClient(options, std::make_unique<WinHttpRunner>(options));
}

}  // namespace pw
