#include "platform/http_client_common.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "platform/proxy_system.h"

namespace pw {

HttpResponse HttpClient::get(const Context& ctx, const std::string& url, const HttpHeaders& headers,
                             size_t bodyLimit) {
  // Shared with the callback, which may still be leaving when the wait ends.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    HttpResponse response;
  };
  auto wait = std::make_shared<Wait>();
  start(ctx, url, headers, bodyLimit, [wait](HttpResponse r) {
    std::lock_guard lock(wait->mu);
    wait->response = std::move(r);
    wait->ended = true;
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->ended; });
  return std::move(wait->response);
}

namespace {

// The system's store: no certificates of ours.
class SystemTrustRoots : public TrustRoots {
 public:
  std::optional<std::vector<std::string>> certificates() const override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<const TrustRoots> systemTrustRoots() { return std::make_shared<SystemTrustRoots>(); }

HttpClientSystem systemParts() { return HttpClientSystem{http_detail::newSystemProxy(), systemTrustRoots()}; }

std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options) {
  return newHttpClient(options, systemParts());
}

namespace http_detail {
namespace {

// The client's own time limit ended the exchange, while awaiting the
// response's headers or while reading its body.
Error timeoutError(const HttpUrl& url, bool readingBody) {
  if (readingBody) {
    return errorf("Get %q: %w (Client.Timeout or context cancellation while reading body)（%s）", shownUrl(url),
                  errDeadlineExceeded, kCauseTimeLimit);
  }
  return errorf("Get %q: %w (Client.Timeout exceeded while awaiting headers)（%s）", shownUrl(url),
                errDeadlineExceeded, kCauseTimeLimit);
}

// The caller's context ended the exchange: cancelled, or past its deadline,
// which is a time limit like the client's own.
Error contextError(const HttpUrl& url, const Error& err) {
  if (err.is(errDeadlineExceeded)) return errorf("Get %q: %w（%s）", shownUrl(url), err, kCauseTimeLimit);
  return urlError(url, err);
}

// One call of start(): the redirect chain, one hop at a time. Lives as long
// as a hop or a posted step holds it.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(HopRunner& runner, int maxRedirects, const Context& ctx, HttpHeaders headers, size_t bodyLimit,
           Clock::time_point clientDeadline, HttpClient::Done done)
      : runner_(runner),
        maxRedirects_(maxRedirects),
        ctx_(ctx),
        headers_(std::make_shared<const HttpHeaders>(std::move(headers))),
        bodyLimit_(bodyLimit),
        done_(std::move(done)) {
    deadline_ = clientDeadline;
    if (std::optional<Clock::time_point> callers = ctx.deadline(); callers && *callers <= clientDeadline) {
      deadline_ = *callers;
      deadlineIsCallers_ = true;
    }
  }

  // Runs on the runner's thread: parses the URL and sends the first hop.
  void begin(const std::string& url) {
    if (Error err = parseHttpUrl(url, &url_)) return finish(HttpResponse{.err = err});
    // Only the caller's cancellation is a callback; a deadline is the hop's
    // own timer (no thread ends contexts when their deadlines pass).
    std::weak_ptr<Exchange> weak = weak_from_this();
    ctxEnd_ = ctx_.onDone([weak] {
      if (auto self = weak.lock()) self->stopHop();
    });
    nextHop();
  }

 private:
  void nextHop() {
    if (url_.scheme != "http" && url_.scheme != "https") {
      return fail(urlError(url_, format("unsupported protocol scheme %q", url_.scheme)));
    }
    if (url_.host.empty()) return fail(urlError(url_, std::string("http: no Host in request URL")));
    if (Error err = ctx_.err()) return fail(contextError(url_, err));
    if (Clock::now() >= deadline_) return fail(stopError(HopResult::Stop::kDeadline, false));

    Hop hop{.url = url_, .headers = headers_, .bodyLimit = bodyLimit_, .deadline = deadline_};
    std::shared_ptr<Exchange> self = shared_from_this();
    std::shared_ptr<HopControl> control =
        runner_.startHop(std::move(hop), [self](HopResult r) { self->hopEnded(std::move(r)); });
    bool stopped = false;
    {
      std::lock_guard lock(mu_);
      control_ = control;
      stopped = stopped_;
    }
    if (stopped) control->stop();  // the context ended while the hop was being started
  }

  // Runs on the canceller's thread.
  void stopHop() {
    std::shared_ptr<HopControl> control;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      control = control_;
    }
    if (control) control->stop();
  }

  void hopEnded(HopResult r) {
    {
      std::lock_guard lock(mu_);
      control_.reset();
    }
    // After a response has arrived, an error still reports its status.
    const bool final = r.haveResponse && !r.redirecting;
    const int status = final ? r.status : 0;
    if (r.stop != HopResult::Stop::kNone) return finish(HttpResponse{.status = status, .err = stopError(r.stop, final)});
    if (r.err) return finish(HttpResponse{.status = status, .err = r.err});
    if (!r.redirecting) {
      return finish(HttpResponse{.status = r.status,
                                 .body = std::move(r.body),
                                 .contentType = std::move(r.contentType),
                                 .etag = std::move(r.etag),
                                 .lastModified = std::move(r.lastModified),
                                 .retryAfter = std::move(r.retryAfter),
                                 .date = std::move(r.date)});
    }
    if (redirects_ >= maxRedirects_) return fail(errorf("Get %q: stopped after %d redirects", r.location, maxRedirects_));
    HttpUrl ref;
    if (Error err = parseHttpUrl(r.location, &ref)) {
      return fail(urlError(url_, format("failed to parse Location header %q: %v", r.location, err)));
    }
    url_ = resolveReference(url_, ref);
    ++redirects_;
    nextHop();
  }

  // Why a hop stopped early, in the words of the side that ended it: the
  // caller's context, else the caller's deadline or the client's own limit,
  // else the client going away.
  Error stopError(HopResult::Stop stop, bool readingBody) const {
    if (Error err = ctx_.err()) return contextError(url_, err);
    if (stop == HopResult::Stop::kCancelled) return urlError(url_, errCanceled);
    if (deadlineIsCallers_) return contextError(url_, errDeadlineExceeded);
    return timeoutError(url_, readingBody);
  }

  void fail(Error err) { finish(HttpResponse{.err = std::move(err)}); }

  void finish(HttpResponse r) {
    ctxEnd_.reset();  // waits for a stopHop() running on another thread
    HttpClient::Done done = std::move(done_);
    done(std::move(r));
  }

  HopRunner& runner_;
  const int maxRedirects_;
  const Context ctx_;
  const std::shared_ptr<const HttpHeaders> headers_;
  const size_t bodyLimit_;
  Clock::time_point deadline_;
  bool deadlineIsCallers_ = false;
  HttpClient::Done done_;

  // Touched only by the step that runs (one at a time, in order).
  HttpUrl url_;
  int redirects_ = 0;
  DoneCallback ctxEnd_;

  std::mutex mu_;  // guards the two below, shared with stopHop()
  std::shared_ptr<HopControl> control_;
  bool stopped_ = false;
};

class RedirectingClient : public HttpClient {
 public:
  RedirectingClient(const HttpClientOptions& options, std::unique_ptr<HopRunner> runner)
      : options_(options), runner_(std::move(runner)) {}
  // The runner ends every exchange before it goes.
  ~RedirectingClient() override { runner_.reset(); }

  void start(const Context& ctx, std::string url, HttpHeaders headers, size_t bodyLimit, Done done) override {
    // A timeout of zero or less means no limit of the client's own.
    const Clock::time_point deadline =
        options_.timeout.count() > 0 ? Clock::now() + options_.timeout : Clock::time_point::max();
    auto exchange = std::make_shared<Exchange>(*runner_, options_.maxRedirects, ctx, std::move(headers), bodyLimit,
                                               deadline, std::move(done));
    runner_->post([exchange, url = std::move(url)] { exchange->begin(url); });
  }

  std::vector<RouteUsed> routesUsed() const override { return runner_->routesUsed(); }

 private:
  const HttpClientOptions options_;
  std::unique_ptr<HopRunner> runner_;
};

// The path of `ref` resolved against `base`, with dot segments removed.
std::string resolvePath(const std::string& base, const std::string& ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = (slash == std::string::npos ? std::string() : base.substr(0, slash + 1)) + ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view rest = full;
  std::string_view elem;
  for (bool more = true; more;) {
    size_t slash = rest.find('/');
    more = slash != std::string_view::npos;
    elem = rest.substr(0, slash);
    rest = more ? rest.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      size_t last = dst.rfind('/');
      dst = last == 0 ? std::string("/") : dst.substr(0, last);
      first = last == 0;
      continue;
    }
    if (!first) dst += '/';
    dst += elem;
    first = false;
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::unique_ptr<HttpClient> newRedirectingClient(const HttpClientOptions& options, std::unique_ptr<HopRunner> runner) {
  return std::make_unique<RedirectingClient>(options, std::move(runner));
}

bool followsRedirect(long status, const std::string& location) {
  const bool followed = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return followed && !location.empty();
}

void growBody(std::string& body, size_t more, size_t limit) {
  const size_t need = body.size() + more;
  if (need <= body.capacity()) return;
  size_t next = std::max(need, 2 * body.capacity());
  // The string library turns any step of less than double into double:
  // past half the limit, the step goes to the limit at once.
  if (next > limit / 2) next = std::max(need, limit);
  body.reserve(next);
}

std::string decodedEncodings(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (equalFoldAscii(name, "Accept-Encoding")) return equalFoldAscii(value, "identity") ? "" : value;
  }
  return "";
}

HttpUrl resolveReference(const HttpUrl& base, const HttpUrl& ref) {
  HttpUrl url = ref;
  if (url.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || !ref.userinfo.empty()) {
    if (ref.opaque.empty()) url.path = resolvePath(ref.path, "");
    return url;
  }
  if (!ref.opaque.empty()) return url;
  if (ref.path.empty() && !ref.forceQuery && ref.query.empty()) url.query = base.query;
  url.userinfo = base.userinfo;
  url.host = base.host;
  url.port = base.port;
  url.path = resolvePath(base.path, ref.path);
  return url;
}

std::string withCause(const std::string& reason, std::string_view cause) {
  return reason + "（" + std::string(cause) + "）";
}

std::string proxySignInRefused(const HttpUrl& proxy, std::string_view why) {
  return withCause("proxy " + proxy.hostPort() + " answered 407 Proxy Authentication Required",
                   std::string(kCauseProxySignIn) + "：" + std::string(why));
}

std::string signInTried(std::string_view scheme, bool withUrlsUser) {
  return withUrlsUser ? format("已用代理地址中的用户名以 %s 登录", scheme) : format("已以当前用户的身份用 %s 登录", scheme);
}

std::string certificateRefused(const std::string& problem) {
  std::string cause = "证书无效";
  if (problem == kUnknownAuthority) {
    // Under TLS inspection the company's proxy presents certificates of its
    // own root, which a desktop trusts only once IT has installed it.
#ifdef _WIN32
    cause = "证书的签发机构不受信任：可能是公司 HTTPS 检查的根证书不在 Windows 证书存储中";
#else
    cause = "证书的签发机构不受信任：可能是公司 HTTPS 检查的根证书不在系统的证书存储中";
#endif
  } else if (problem == kHostMismatch) {
    cause = "证书与主机名不符";
  } else if (problem == kCertificateExpired) {
    cause = "证书已过期或尚未生效";
  } else if (problem == kCertificateRevoked) {
    cause = "证书已被吊销";
  }
  return withCause("tls: failed to verify certificate: x509: " + problem, cause);
}

std::string failureReason(const Failure& failure, const HttpUrl& url, const std::optional<HttpUrl>& proxy,
                          std::string_view routeNote) {
  using Kind = Failure::Kind;
  const std::string via = proxy ? "proxyconnect tcp: " : "";
  const HttpUrl& dialed = proxy ? *proxy : url;
  // Through a proxy, the proxy is what could not be reached.
  auto cause = [&](std::string_view direct) {
    return (proxy ? std::string(kCauseProxyUnreachable) + " " + dialed.hostPort() : std::string(direct)) +
           std::string(routeNote);
  };
  switch (failure.kind) {
    case Kind::kNameNotResolved:
      return withCause(via + "dial tcp: lookup " + dialed.host + ": no such host", cause(kCauseNameNotResolved));
    case Kind::kConnectionRefused:
      return withCause(via + "dial tcp " + dialed.hostPort() + ": connect: connection refused",
                       cause(kCauseConnectionRefused));
    case Kind::kCannotConnect: {
      const std::string reason = via + "dial tcp " + dialed.hostPort() + ": connect: " + failure.detail;
      return proxy ? withCause(reason, cause("")) : reason;
    }
    case Kind::kEndInBody:
      return "unexpected EOF";
    case Kind::kEndBeforeResponse:
      return "EOF";
    case Kind::kMalformedResponse:
      return "net/http: malformed HTTP response";
    case Kind::kCancelled:
      return "net/http: request canceled";
    case Kind::kCertificate:
      return certificateRefused(failure.detail);
    case Kind::kHandshake:
      return withCause("tls: handshake failure", "TLS 握手失败");
    case Kind::kPlatform:
      break;
  }
  return failure.detail;
}

std::string shownUrl(const HttpUrl& u) {
  HttpUrl shown = u;
  if (size_t colon = shown.userinfo.find(':'); colon != std::string::npos) {
    shown.userinfo = shown.userinfo.substr(0, colon) + ":***";
  }
  return shown.text();
}

Error urlError(const HttpUrl& u, const Error& cause) { return errorf("Get %q: %w", shownUrl(u), cause); }

Error urlError(const HttpUrl& u, const std::string& reason) { return urlError(u, newError(reason)); }

}  // namespace http_detail
}  // namespace pw
