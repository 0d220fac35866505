// The HTTP client on libcurl. One multi handle, driven by one thread of the
// client's own, runs every hop of every exchange; the multi handle keeps the
// connections, so later hops reuse them. New hops, stops and posted steps
// reach the thread through a queue and curl_multi_wakeup.
//
// The thread starts with the first exchange and loads libcurl there: loading
// it runs the start-up code of the TLS libraries it depends on, and
// curl_global_init initialises OpenSSL. Neither belongs on the way from
// process start to the first answer, so the program does not link libcurl
// but opens it when a client first needs it.

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/strings.h"
#include "platform/crypto_der.h"
#include "platform/http_client.h"
#include "platform/http_client_common.h"
#include "platform/http_url.h"
#include "platform/proxy_env.h"
#include "platform/proxy_route.h"
#include "platform/shared_library_posix.h"

#ifdef __linux__
#include <pthread.h>
#endif

namespace pw {
namespace {

using http_detail::Hop;
using http_detail::HopControl;
using http_detail::HopResult;
using http_detail::urlError;

// Idle easy handles kept for later hops; more are cleaned up.
constexpr size_t kMaxIdleHandles = 16;
// The longest wait in curl_multi_poll: a bound on a missed wakeup.
constexpr int kMaxPollMs = 1000;

// The functions of libcurl that the client uses, filled once by loadLibcurl().
struct Libcurl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_timeout) multi_timeout = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};
Libcurl libcurl;  // written once, by loadLibcurl()

// Opens libcurl (the ABI of its headers, soname 4) and initialises it, once
// per process. The error tells why it cannot be used.
Error loadLibcurl() {
  static detail::LoadOnce load;
  return load.run([]() -> Error {
    detail::SharedLibrary so;
    if (Error err = so.open("libcurl.so.4", "libcurl")) return err;
    Libcurl l;
    so.find(l.global_init, "curl_global_init");
    so.find(l.easy_init, "curl_easy_init");
    so.find(l.easy_cleanup, "curl_easy_cleanup");
    so.find(l.easy_reset, "curl_easy_reset");
    so.find(l.easy_setopt, "curl_easy_setopt");
    so.find(l.easy_getinfo, "curl_easy_getinfo");
    so.find(l.version_info, "curl_version_info");
    so.find(l.easy_strerror, "curl_easy_strerror");
    so.find(l.multi_init, "curl_multi_init");
    so.find(l.multi_cleanup, "curl_multi_cleanup");
    so.find(l.multi_add_handle, "curl_multi_add_handle");
    so.find(l.multi_remove_handle, "curl_multi_remove_handle");
    so.find(l.multi_perform, "curl_multi_perform");
    so.find(l.multi_poll, "curl_multi_poll");
    so.find(l.multi_wakeup, "curl_multi_wakeup");
    so.find(l.multi_timeout, "curl_multi_timeout");
    so.find(l.multi_info_read, "curl_multi_info_read");
    so.find(l.slist_append, "curl_slist_append");
    so.find(l.slist_free_all, "curl_slist_free_all");
    if (Error err = so.missing("libcurl", "7.68")) return err;
    if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return newError("cannot initialise libcurl");
    libcurl = l;
    return Error();
  });
}

// HTTP's optional white space around a header line's parts.
std::string_view trimHeaderSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { libcurl.slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's header lines. An Accept-Encoding that libcurl decodes is
// left out: libcurl sends it itself (CURLOPT_ACCEPT_ENCODING).
Slist headerList(const HttpHeaders& headers, bool decoding) {
  curl_slist* list = nullptr;
  bool hasAccept = false;
  for (const auto& [name, value] : headers) {
    if (decoding && equalFoldAscii(name, "Accept-Encoding")) continue;
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = libcurl.slist_append(list, line.c_str());
    hasAccept = hasAccept || equalFoldAscii(name, "Accept");
  }
  // libcurl adds "Accept: */*" on its own; send only what the caller asked for.
  if (!hasAccept) list = libcurl.slist_append(list, "Accept:");
  return Slist(list);
}

// One hop on its easy handle: what libcurl is given and what it leaves.
// Owned by the client's thread while it runs; its control only marks it.
struct Transfer {
  Hop hop;
  std::function<void(HopResult)> ended;
  CURL* easy = nullptr;
  bool running = false;  // added to the multi handle

  // What libcurl is pointed at; kept while the transfer runs.
  Slist headers;
  std::string urlText;
  std::string proxyText;
  std::string decodedEncodings;  // the Accept-Encoding that libcurl decodes; "" for none
  std::optional<HttpUrl> proxy;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The header block being received.
  bool inBlock = false;
  std::optional<std::string> blockContentType;
  std::optional<std::string> blockLocation;
  std::optional<std::string> blockEtag;
  std::optional<std::string> blockLastModified;
  std::optional<std::string> blockRetryAfter;
  std::optional<std::string> blockDate;

  HopResult result;
  bool limitReached = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->inBlock = true;
    t->blockContentType.reset();
    t->blockLocation.reset();
    t->blockEtag.reset();
    t->blockLastModified.reset();
    t->blockRetryAfter.reset();
    t->blockDate.reset();
    return len;
  }
  if (!t->inBlock) return len;  // trailers
  line = trimHeaderSpace(line);
  if (line.empty()) {
    t->inBlock = false;
    long code = 0;
    libcurl.easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // interim response
    HopResult& r = t->result;
    r.haveResponse = true;
    r.status = static_cast<int>(code);
    r.contentType = t->blockContentType.value_or("");
    r.location = t->blockLocation.value_or("");
    r.etag = t->blockEtag.value_or("");
    r.lastModified = t->blockLastModified.value_or("");
    r.retryAfter = t->blockRetryAfter.value_or("");
    r.date = t->blockDate.value_or("");
    r.redirecting = http_detail::followsRedirect(code, r.location);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = trimHeaderSpace(line.substr(0, colon));
  std::string value(trimHeaderSpace(line.substr(colon + 1)));
  if (equalFoldAscii(name, "Content-Type") && !t->blockContentType) t->blockContentType = value;
  if (equalFoldAscii(name, "Location") && !t->blockLocation) t->blockLocation = value;
  if (equalFoldAscii(name, "ETag") && !t->blockEtag) t->blockEtag = value;
  if (equalFoldAscii(name, "Last-Modified") && !t->blockLastModified) t->blockLastModified = value;
  if (equalFoldAscii(name, "Retry-After") && !t->blockRetryAfter) t->blockRetryAfter = value;
  if (equalFoldAscii(name, "Date") && !t->blockDate) t->blockDate = value;
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  std::string& body = t->result.body;
  const size_t limit = t->hop.bodyLimit;
  if (t->result.redirecting) return len;
  if (body.empty()) {
    curl_off_t announced = -1;
    libcurl.easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0) body.reserve(std::min(static_cast<size_t>(announced), limit));
  }
  const size_t room = limit - body.size();
  http_detail::growBody(body, std::min(len, room), limit);
  body.append(data, std::min(len, room));
  if (len < room) return len;
  if (len == room) {
    // Exactly at the limit: let a body that ends here finish by itself (the
    // connection stays usable); stop one that announced more or no length.
    curl_off_t announced = -1;
    libcurl.easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0 && static_cast<size_t>(announced) == body.size()) return len;
  }
  t->limitReached = true;
  return CURL_WRITEFUNC_ERROR;
}

std::string errnoText(long osErrno) {
  std::string s = std::generic_category().message(static_cast<int>(osErrno));
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Why the server's certificate was refused: OpenSSL's verdict on the chain
// (CURLINFO_SSL_VERIFYRESULT, an X509_V_ERR_* code), or else libcurl's own
// host name check, which leaves 0 or X509_V_ERR_UNSPECIFIED and names the
// host name in its message.
std::string certificateProblem(long verifyResult, std::string_view message) {
  switch (verifyResult) {
    case 0:
    case 1:
      if (message.find("host name") != std::string_view::npos) return std::string(http_detail::kHostMismatch);
      return "certificate is invalid";
    case 62:  // X509_V_ERR_HOSTNAME_MISMATCH
    case 64:  // X509_V_ERR_IP_ADDRESS_MISMATCH
      return std::string(http_detail::kHostMismatch);
    case 2:   // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT
    case 18:  // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
    case 19:  // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
    case 20:  // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
    case 21:  // X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE
      return std::string(http_detail::kUnknownAuthority);
    case 9:   // X509_V_ERR_CERT_NOT_YET_VALID
    case 10:  // X509_V_ERR_CERT_HAS_EXPIRED
      return std::string(http_detail::kCertificateExpired);
    case 23:  // X509_V_ERR_CERT_REVOKED
      return std::string(http_detail::kCertificateRevoked);
    default:
      return "certificate is invalid";
  }
}

// A proxy that answers 407 to the end: libcurl offers it the user name and
// password of its URL (Basic), and nothing else.
std::string signInRefused(const Transfer& t) {
  const bool withUser = !t.proxy->userinfo.empty();
  return http_detail::proxySignInRefused(
      *t.proxy, withUser ? http_detail::signInTried("Basic", true) : std::string(http_detail::kSignInNeedsPassword));
}

// What went wrong in a failed transfer, in the terms that every client shares.
http_detail::Failure failureOf(CURLcode rc, const Transfer& t) {
  using Kind = http_detail::Failure::Kind;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {Kind::kNameNotResolved};
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      libcurl.easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
      if (osErrno == ECONNREFUSED) return {Kind::kConnectionRefused};
      if (osErrno != 0) return {Kind::kCannotConnect, errnoText(osErrno)};
      break;
    }
    case CURLE_PARTIAL_FILE:
      return {Kind::kEndInBody};
    case CURLE_GOT_NOTHING:
      return {Kind::kEndBeforeResponse};
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verifyResult = 0;
      libcurl.easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
      return {Kind::kCertificate, certificateProblem(verifyResult, t.errbuf)};
    }
    default:
      break;
  }
  return {Kind::kPlatform, t.errbuf[0] ? std::string(t.errbuf) : std::string(libcurl.easy_strerror(rc))};
}

// The reason of a failed transfer, in the words of the rest of the program.
std::string failureReason(CURLcode rc, const Transfer& t) {
  long connectCode = 0;
  libcurl.easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (t.proxy && connectCode == 407) return signInRefused(t);
  return http_detail::failureReason(failureOf(rc, t), t.hop.url, t.proxy);
}

// The authorities that `roots` trusts alone, as libcurl takes them: PEM;
// none for the system's store.
std::optional<std::string> pemRoots(const TrustRoots& roots) {
  std::optional<std::vector<std::string>> certificates = roots.certificates();
  if (!certificates) return std::nullopt;
  std::string pem;
  for (const std::string& der : *certificates) pem += crypto::detail::pemArmor("CERTIFICATE", der);
  return pem;
}

// The proxy as libcurl takes it: scheme, credentials, host and an explicit
// port (libcurl's own default port differs from the scheme's).
std::string curlProxy(const std::optional<HttpUrl>& proxy) {
  if (!proxy) return "";
  // A socks5 proxy resolves the host names itself.
  std::string scheme = proxy->scheme == "socks5" ? "socks5h" : proxy->scheme;
  std::string out = scheme + "://";
  if (!proxy->userinfo.empty()) out += proxy->userinfo + "@";
  return out + proxy->hostPort();
}

class CurlRunner;

// The caller's handle on a transfer: stopping it asks the client's thread.
class TransferControl : public HopControl {
 public:
  TransferControl(CurlRunner& runner, std::shared_ptr<Transfer> t) : runner_(runner), transfer_(std::move(t)) {}
  void stop() override;

 private:
  CurlRunner& runner_;
  std::weak_ptr<Transfer> transfer_;
};

class CurlRunner : public http_detail::HopRunner {
 public:
  // Linux programs take no proxy settings of the system: the router looks
  // nothing up (or only a test's fixed answer), so it runs at once, and a
  // route has one way.
  CurlRunner(const HttpClientOptions& options, const HttpClientSystem& system)
      : roots_(pemRoots(*system.roots)),
        router_(options.proxy, ProxyEnv::fromEnvironment(), system.proxy, options.log,
                [](std::function<void()> fn) { fn(); }) {}

  std::vector<RouteUsed> routesUsed() const override { return router_.routesUsed(); }

  ~CurlRunner() override {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      thread = std::move(thread_);
      if (multi_) libcurl.multi_wakeup(multi_);
      work_.notify_one();
    }
    if (thread.joinable()) thread.join();
  }

  std::shared_ptr<HopControl> startHop(Hop hop, std::function<void(HopResult)> ended) override {
    auto t = std::make_shared<Transfer>();
    t->hop = std::move(hop);
    t->ended = std::move(ended);
    auto control = std::make_shared<TransferControl>(*this, t);
    enqueue([&] { incoming_.push_back(std::move(t)); });
    return control;
  }

  void post(std::function<void()> fn) override {
    enqueue([&] { posted_.push_back(std::move(fn)); });
  }

  void stop(std::shared_ptr<Transfer> t) {
    enqueue([&] { stops_.push_back(std::move(t)); });
  }

 private:
  // Adds work under the lock, starts the thread on first use and wakes it.
  template <class Add>
  void enqueue(Add add) {
    std::lock_guard lock(mu_);
    add();
    // Before the thread has made its multi handle there is nothing to wake:
    // it looks at the queues before its first wait.
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
    if (multi_) libcurl.multi_wakeup(multi_);
    work_.notify_one();  // for a thread without libcurl
  }

  void run() {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "pw-http-client");
#endif
    const Error unusable = loadLibcurl();
    if (!unusable) {
      std::lock_guard lock(mu_);
      multi_ = libcurl.multi_init();
    }
    for (;;) {
      std::deque<std::function<void()>> posted;
      std::deque<std::shared_ptr<Transfer>> incoming, stops;
      bool stopping = false;
      {
        std::lock_guard lock(mu_);
        posted.swap(posted_);
        incoming.swap(incoming_);
        stops.swap(stops_);
        stopping = stopping_;
      }
      for (auto& fn : posted) fn();
      for (auto& t : incoming) {
        if (unusable && !stopping) {
          endUnstarted(*t, HopResult{.err = urlError(t->hop.url, unusable)});
        } else {
          begin(t, stopping);
        }
      }
      for (auto& t : stops) {
        if (t->running) end(*t, HopResult::Stop::kCancelled);
      }
      if (stopping) {
        // Every transfer ends; steps that they post run in later rounds.
        while (!running_.empty()) end(*running_.begin()->second, HopResult::Stop::kCancelled);
        std::lock_guard lock(mu_);
        if (posted_.empty() && incoming_.empty()) break;
        continue;
      }
      if (!unusable) perform();
      if (unusable || running_.empty()) {
        // Nothing in flight: sleep until new work arrives rather than wake
        // libcurl now and then; the kept connections need no attention.
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return stopping_ || !posted_.empty() || !incoming_.empty() || !stops_.empty(); });
        continue;
      }
      libcurl.multi_poll(multi_, nullptr, 0, pollTimeout(), nullptr);
    }
    for (CURL* easy : idle_) libcurl.easy_cleanup(easy);
    idle_.clear();
    std::lock_guard lock(mu_);
    if (multi_) libcurl.multi_cleanup(multi_);
    multi_ = nullptr;
  }

  int pollTimeout() {
    long ms = -1;
    libcurl.multi_timeout(multi_, &ms);
    return ms < 0 ? kMaxPollMs : static_cast<int>(std::min<long>(ms, kMaxPollMs));
  }

  void perform() {
    int active = 0;
    libcurl.multi_perform(multi_, &active);
    int queued = 0;
    while (CURLMsg* msg = libcurl.multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = running_.find(msg->easy_handle);
      if (it == running_.end()) continue;
      finished(*it->second, msg->data.result);
    }
  }

  // Sets up the transfer's easy handle and adds it to the multi handle, or
  // ends it at once when that is all there is to do.
  void begin(const std::shared_ptr<Transfer>& t, bool stopping) {
    if (stopping) return endUnstarted(*t, HopResult{.stop = HopResult::Stop::kCancelled});
    const Clock::time_point deadline = t->hop.deadline;
    long remainingMs = 0;
    if (deadline != Clock::time_point::max()) {
      // Rounded up: the transfer never ends before its deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return endUnstarted(*t, HopResult{.stop = HopResult::Stop::kDeadline});
      remainingMs = static_cast<long>(std::min<int64_t>(left, LONG_MAX));
    }

    router_.route(t->hop.url, [&](http_detail::ProxyRoute route) { t->proxy = route.ways.front(); });
    t->urlText = t->hop.url.text();
    t->proxyText = curlProxy(t->proxy);
    t->decodedEncodings = http_detail::decodedEncodings(*t->hop.headers);
    t->headers = headerList(*t->hop.headers, !t->decodedEncodings.empty());
    t->easy = takeHandle();
    CURL* easy = t->easy;
    setOptions(*t, remainingMs);

    if (libcurl.multi_add_handle(multi_, easy) != CURLM_OK) {
      giveHandle(easy);
      t->easy = nullptr;
      return endUnstarted(*t, HopResult{.err = urlError(t->hop.url, std::string("cannot start request"))});
    }
    t->running = true;
    running_.emplace(easy, t);
  }

  // What every transfer is given: no redirects or cookies of libcurl's own,
  // TLS verified against the client's roots, the route's proxy alone, the
  // hop's time left, and the callbacks that take in the response.
  void setOptions(Transfer& t, long remainingMs) {
    CURL* easy = t.easy;
    libcurl.easy_setopt(easy, CURLOPT_URL, t.urlText.c_str());
    libcurl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    libcurl.easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers.get());
    libcurl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    libcurl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    libcurl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    libcurl.easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (t.decodedEncodings.empty()) {
      libcurl.easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // the body as sent
    } else {
      // libcurl asks for these and hands the body on decoded, piece by
      // piece: the body limit counts decoded bytes and stops the decoder.
      libcurl.easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, t.decodedEncodings.c_str());
      libcurl.easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 1L);
    }
    libcurl.easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);             // no dot-segment folding
    libcurl.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    libcurl.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (roots_) {
      // These authorities alone, not the system's as well.
      curl_blob blob{.data = roots_->data(), .len = roots_->size(), .flags = CURL_BLOB_NOCOPY};
      libcurl.easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      libcurl.easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      libcurl.easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    libcurl.easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // An explicit proxy ("" for none) keeps libcurl from reading the environment.
    libcurl.easy_setopt(easy, CURLOPT_PROXY, t.proxyText.c_str());
    libcurl.easy_setopt(easy, CURLOPT_NOPROXY, "");
    libcurl.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (remainingMs > 0) {
      libcurl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, remainingMs);
      libcurl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, remainingMs);
    }
    libcurl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    libcurl.easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    libcurl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    libcurl.easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    libcurl.easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  }

  void finished(Transfer& t, CURLcode rc) {
    if (rc == CURLE_OK && t.proxy && t.result.haveResponse && t.result.status == 407) {
      // The proxy's own refusal, not the server's answer.
      t.result.err = urlError(t.hop.url, signInRefused(t));
      return end(t, HopResult::Stop::kNone);
    }
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.limitReached)) return end(t, HopResult::Stop::kNone);
    if (rc == CURLE_OPERATION_TIMEDOUT) return end(t, HopResult::Stop::kDeadline);
    t.result.err = urlError(t.hop.url, failureReason(rc, t));
    end(t, HopResult::Stop::kNone);
  }

  // Takes a running transfer off the multi handle and reports how it ended.
  void end(Transfer& t, HopResult::Stop stop) {
    libcurl.multi_remove_handle(multi_, t.easy);
    auto it = running_.find(t.easy);
    std::shared_ptr<Transfer> keep = std::move(it->second);
    running_.erase(it);
    giveHandle(t.easy);
    t.easy = nullptr;
    t.running = false;
    HopResult r = std::move(t.result);
    r.stop = stop;
    if (stop != HopResult::Stop::kNone || r.err) r.body.clear();
    std::function<void(HopResult)> ended = std::move(t.ended);
    ended(std::move(r));
  }

  static void endUnstarted(Transfer& t, HopResult r) {
    std::function<void(HopResult)> ended = std::move(t.ended);
    ended(std::move(r));
  }

  CURL* takeHandle() {
    if (idle_.empty()) return libcurl.easy_init();
    CURL* easy = idle_.back();
    idle_.pop_back();
    libcurl.easy_reset(easy);
    return easy;
  }

  void giveHandle(CURL* easy) {
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(easy);
    } else {
      libcurl.easy_cleanup(easy);
    }
  }

  std::optional<std::string> roots_;  // PEM; none: the system's store; read only
  http_detail::ProxyRouter router_;

  std::mutex mu_;  // guards the members up to running_
  std::condition_variable work_;  // wakes a thread that has no multi handle
  std::thread thread_;
  CURLM* multi_ = nullptr;  // made and freed by the thread; woken by anyone under mu_
  bool stopping_ = false;
  std::deque<std::function<void()>> posted_;
  std::deque<std::shared_ptr<Transfer>> incoming_;
  std::deque<std::shared_ptr<Transfer>> stops_;

  // The client's thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  std::vector<CURL*> idle_;
};

void TransferControl::stop() {
  if (auto t = transfer_.lock()) runner_.stop(std::move(t));
}

}  // namespace

std::string_view acceptedEncodings() {
  static const std::string_view encodings = [] {
    if (loadLibcurl()) return std::string_view("identity");
    const curl_version_info_data* info = libcurl.version_info(CURLVERSION_NOW);
    if (!(info->features & CURL_VERSION_LIBZ)) return std::string_view("identity");
    if (info->features & CURL_VERSION_BROTLI) return std::string_view("gzip, deflate, br");
    return std::string_view("gzip, deflate");
  }();
  return encodings;
}

std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options, HttpClientSystem system) {
  return http_detail::newRedirectingClient(options, std::make_unique<CurlRunner>(options, system));
}

}  // namespace pw
