// The HTTP client on WinHTTP, in asynchronous mode. Each exchange runs on a
// request handle whose completions arrive through a status callback; the
// calling thread waits for them or for the end of its context, whichever
// comes first, and then closes the handle itself. Only the calling thread
// ever passes the handle to WinHTTP, so a closed handle is never used again.
// Redirects are followed here, not by WinHTTP, to apply the client's limit
// and report errors the way the rest of the program words them.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "platform/http_client_common.h"
#include "platform/http_client.h"
#include "platform/http_url.h"
#include "platform/proxy_env.h"
#include "platform/wide_win32.h"

namespace pw {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using http_detail::followedRedirect;
using http_detail::timeoutError;
using http_detail::urlError;
using win::narrow;
using win::widen;

// Bytes asked for by one read.
constexpr size_t kReadChunk = 256 << 10;
// A redirect's body is read this far so that its connection can be reused.
constexpr size_t kRedirectDrain = 2 << 10;
// WinHTTP's own timeouts are only a backstop behind the exchange's deadline,
// which reports the end in the program's words.
constexpr int64_t kBackstopSlackMs = 1000;
// WSAETIMEDOUT, as Wine's WinHTTP reports a timed-out read.
constexpr DWORD kSocketTimedOut = 10060;

struct HandleCloser {
  void operator()(void* h) const {
    if (h) WinHttpCloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// One request handle's traffic with WinHTTP's status callback: the call in
// flight and how it ended. WinHTTP holds a reference of its own until the
// handle's last callback, so a late completion never touches freed memory.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;   // a call's completion is awaited
  DWORD error = 0;        // how it ended; 0 for success
  DWORD bytes = 0;        // bytes available, or bytes a read delivered
  DWORD tlsFlags = 0;     // what a failed certificate check reported
  bool stopped = false;   // the exchange's context ended
  // WinHTTP reads into it; it stays here while a read may be in flight.
  std::string body;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* keep = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
  if (!keep) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete keep;  // the handle's last callback
    return;
  }
  Exchange& ex = **keep;
  std::lock_guard lock(ex.mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && length >= sizeof(DWORD)) ex.tlsFlags |= *static_cast<DWORD*>(info);
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      ex.bytes = info && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      ex.bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      DWORD code = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : 0;
      ex.error = code != 0 ? code : static_cast<DWORD>(ERROR_WINHTTP_INTERNAL_ERROR);
      break;
    }
    default:
      return;
  }
  ex.pending = false;
  ex.cv.notify_all();
}

// A request handle with its exchange. Closing it on every way out ends any
// call still in flight; the exchange outlives it as long as WinHTTP needs.
class Request {
 public:
  Request() : ex_(std::make_shared<Exchange>()) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    handle_.reset();
    delete keep_;  // only when WinHTTP never took it
  }

  // Takes the handle from WinHttpOpenRequest and hooks up the callback.
  bool attach(HINTERNET h) {
    handle_.reset(h);
    keep_ = new std::shared_ptr<Exchange>(ex_);
    context_ = reinterpret_cast<DWORD_PTR>(keep_);
    if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context_, sizeof context_)) return false;
    const DWORD events = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                         WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
    if (WinHttpSetStatusCallback(h, onStatus, events, 0) == WINHTTP_INVALID_STATUS_CALLBACK) return false;
    keep_ = nullptr;  // WinHTTP frees it with the handle's last callback
    return true;
  }

  HINTERNET get() const { return handle_.get(); }
  Exchange& ex() const { return *ex_; }
  // The value WinHTTP hands to the callback.
  DWORD_PTR context() const { return context_; }

  // Marks the exchange stopped when `ctx` ends; the mark wakes a wait.
  DoneCallback stopOn(const Context& ctx) const {
    Exchange* ex = ex_.get();
    return ctx.onDone([ex] {
      std::lock_guard lock(ex->mu);
      ex->stopped = true;
      ex->cv.notify_all();
    });
  }

  struct Result {
    bool stopped = false;  // the context ended first
    DWORD error = 0;
    DWORD bytes = 0;
  };

  // Starts one asynchronous call and waits for its completion or the stop.
  template <class Call>
  Result run(Call call) {
    {
      std::lock_guard lock(ex_->mu);
      if (ex_->stopped) return Result{.stopped = true};
      ex_->pending = true;
      ex_->error = 0;
      ex_->bytes = 0;
    }
    if (!call()) {
      DWORD code = GetLastError();
      std::lock_guard lock(ex_->mu);
      ex_->pending = false;
      return Result{.error = code != 0 ? code : static_cast<DWORD>(ERROR_WINHTTP_INTERNAL_ERROR)};
    }
    std::unique_lock lock(ex_->mu);
    ex_->cv.wait(lock, [&] { return !ex_->pending || ex_->stopped; });
    if (ex_->pending) return Result{.stopped = true};
    return Result{.error = ex_->error, .bytes = ex_->bytes};
  }

 private:
  std::shared_ptr<Exchange> ex_;
  Handle handle_;
  std::shared_ptr<Exchange>* keep_ = nullptr;
  DWORD_PTR context_ = 0;
};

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

// Go's resolvePath: `ref` against `base`, with dot segments removed.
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

// The target of a Location `ref` seen on a response to `base`, as Go's
// URL.ResolveReference makes it.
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

// Why an exchange stopped early, in the words of the side that ended it:
// the caller's context, or else the client's own limit.
Error stoppedError(const Context& caller, const HttpUrl& url, bool readingBody) {
  if (Error err = caller.err()) return urlError(url, err);
  return timeoutError(url, readingBody);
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
  const std::string verify = "tls: failed to verify certificate: x509: ";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA || code == ERROR_WINHTTP_SECURE_INVALID_CA) {
    return verify + "certificate signed by unknown authority";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID || code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID) {
    return verify + "certificate is not valid for the requested host";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID || code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID) {
    return verify + "certificate has expired or is not yet valid";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED || code == ERROR_WINHTTP_SECURE_CERT_REVOKED) {
    return verify + "certificate has been revoked";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED || code == ERROR_WINHTTP_SECURE_CERT_REV_FAILED) {
    return verify + "certificate revocation could not be checked";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE || code == ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE) {
    return verify + "certificate specifies an incompatible key usage";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT || code == ERROR_WINHTTP_SECURE_INVALID_CERT) {
    return verify + "certificate is invalid";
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

// What one request/response exchange (one hop of a redirect chain) leaves.
struct Hop {
  bool haveResponse = false;
  DWORD status = 0;
  std::string contentType;
  std::string location;
  bool redirecting = false;  // a redirect that will be followed; its body is dropped
  std::string body;
};

class WinHttpClient : public HttpClient {
 public:
  explicit WinHttpClient(const HttpClientOptions& options)
      : options_(options), proxyEnv_(ProxyEnv::fromEnvironment()) {}

  HttpResponse get(const Context& ctx, const std::string& url, const Headers& headers, size_t bodyLimit) override {
    HttpResponse out;
    HttpUrl current;
    if (Error err = parseHttpUrl(url, &current)) {
      out.err = err;
      return out;
    }
    // The client's own limit, combined with the caller's context; a timeout
    // of zero or less means no limit of the client's own.
    ScopedContext limit = options_.timeout.count() > 0 ? withTimeout(ctx, options_.timeout) : withCancel(ctx);

    for (int redirects = 0;; ++redirects) {
      if (current.scheme != "http" && current.scheme != "https") {
        out.err = urlError(current, format("unsupported protocol scheme %q", current.scheme));
        return out;
      }
      if (current.host.empty()) {
        out.err = urlError(current, std::string("http: no Host in request URL"));
        return out;
      }
      Hop hop;
      if (Error err = exchange(ctx, limit, current, headers, bodyLimit, hop)) {
        if (hop.haveResponse && !hop.redirecting) out.status = static_cast<int>(hop.status);
        out.err = err;
        return out;
      }
      if (!hop.redirecting) {
        out.status = static_cast<int>(hop.status);
        out.body = std::move(hop.body);
        out.contentType = std::move(hop.contentType);
        return out;
      }
      if (redirects >= options_.maxRedirects) {
        out.err = errorf("Get %q: stopped after %d redirects", hop.location, options_.maxRedirects);
        return out;
      }
      HttpUrl ref;
      if (Error err = parseHttpUrl(hop.location, &ref)) {
        out.err = urlError(current, format("failed to parse Location header %q: %v", hop.location, err));
        return out;
      }
      current = resolveReference(current, ref);
    }
  }

 private:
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

  // Runs one exchange to its end, to the body limit, to the deadline or to
  // the end of the caller's context, whichever comes first.
  Error exchange(const Context& caller, const Context& limit, const HttpUrl& url, const Headers& headers,
                 size_t bodyLimit, Hop& hop) {
    if (limit.err()) return stoppedError(caller, url, false);

    const std::optional<HttpUrl> proxy = proxyFor(proxyEnv_, url);
    if (proxy && proxy->scheme != "http") {
      return urlError(url, format("proxyconnect tcp: proxy scheme %q is not supported", proxy->scheme));
    }
    // Without a port in the URL, WinHTTP picks the scheme's and leaves it out
    // of the Host header and of the target sent to a proxy, as written.
    int portNumber = INTERNET_DEFAULT_PORT;
    if (!url.port.empty()) {
      portNumber = url.port.size() <= 5 ? std::atoi(url.port.c_str()) : 0;
      if (portNumber <= 0 || portNumber > 65535) {
        return urlError(url, format("dial tcp: address %s: invalid port", url.port));
      }
    }
    HINTERNET session = sessionFor(proxy);
    if (!session) return urlError(url, systemText(GetLastError()));

    // An IPv6 literal goes in brackets, as it appears in the Host header.
    const std::string server = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    Handle connection(WinHttpConnect(session, widen(server).c_str(), static_cast<INTERNET_PORT>(portNumber), 0));
    if (!connection) return urlError(url, systemText(GetLastError()));
    std::string object = url.path.empty() ? "/" : url.path;
    if (!url.query.empty() || url.forceQuery) object += "?" + url.query;
    const DWORD openFlags = (url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                            WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    Request req;
    HINTERNET h = WinHttpOpenRequest(connection.get(), L"GET", widen(object).c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, openFlags);
    if (!h) return urlError(url, systemText(GetLastError()));
    if (!req.attach(h)) return urlError(url, systemText(GetLastError()));
    if (Error err = configure(req.get(), limit, url, proxy, headers)) return err;
    // Declared after the request: unregistered (and waited for) before the
    // request and its exchange go.
    DoneCallback wake = req.stopOn(limit);

    const DWORD_PTR context = req.context();
    Request::Result r = req.run([&] {
      return WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context);
    });
    if (r.error == 0 && !r.stopped) r = req.run([&] { return WinHttpReceiveResponse(req.get(), nullptr); });
    if (r.stopped) return stoppedError(caller, url, false);
    if (r.error != 0) return failure(r.error, req, caller, limit, url, proxy, false);

    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    hop.haveResponse = true;
    hop.status = status;
    hop.contentType = responseHeader(req.get(), WINHTTP_QUERY_CONTENT_TYPE).value_or("");
    hop.location = responseHeader(req.get(), WINHTTP_QUERY_LOCATION).value_or("");
    hop.redirecting = followedRedirect(status) && !hop.location.empty();
    // A chunked body's length is known only at its end.
    std::optional<uint64_t> announced;
    if (!responseHeader(req.get(), WINHTTP_QUERY_TRANSFER_ENCODING)) {
      announced = parseLength(responseHeader(req.get(), WINHTTP_QUERY_CONTENT_LENGTH));
    }

    if (hop.redirecting) {
      // Read a little of the body so that a short one leaves the connection
      // reusable; what happens there does not matter.
      if (!announced || *announced <= kRedirectDrain) readBody(req, kRedirectDrain, announced);
      return Error();
    }
    Reading reading = readBody(req, bodyLimit, announced);
    if (reading.stopped) return stoppedError(caller, url, true);
    if (reading.error != 0) return failure(reading.error, req, caller, limit, url, proxy, true);
    if (reading.truncated) return urlError(url, std::string("unexpected EOF"));
    hop.body = std::move(req.ex().body);
    return Error();
  }

  // Sets what every request carries: no cookies, no redirects of WinHTTP's
  // own, no automatic logon, WinHTTP's timeouts behind the deadline, the
  // caller's headers and any credentials of the URLs.
  Error configure(HINTERNET h, const Context& limit, const HttpUrl& url, const std::optional<HttpUrl>& proxy,
                  const Headers& headers) {
    DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable)) {
      return urlError(url, systemText(GetLastError()));
    }
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);

    int backstop = 0;  // 0: no limit
    if (std::optional<Clock::time_point> deadline = limit.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      backstop = static_cast<int>(std::clamp<int64_t>(left + kBackstopSlackMs, 1, INT_MAX));
    }
    WinHttpSetTimeouts(h, backstop, backstop, backstop, backstop);

    std::map<std::string, bool> seen;
    for (const auto& [name, value] : headers) {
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

  struct Reading {
    bool stopped = false;
    DWORD error = 0;
    bool truncated = false;  // the connection ended before the announced length
  };

  // Reads at most `limit` bytes of the body into the exchange. A body that
  // ends exactly at the limit is read to its end, so that its connection
  // stays usable; a longer one is left unread.
  //
  // Each round first takes what WinHTTP reports as buffered, then asks for a
  // larger piece. Some WinHTTP versions serve a read on the calling thread
  // while bytes are buffered, and would block there for the rest of a large
  // one, out of reach of the context; with the buffer emptied the larger
  // read waits on WinHTTP's own thread and spans many network reads, where
  // one round per buffered piece would cost a thread hand-over per 8 KiB.
  Reading readBody(Request& req, size_t limit, std::optional<uint64_t> announced) {
    std::string& body = req.ex().body;
    if (announced) body.reserve(static_cast<size_t>(std::min<uint64_t>(*announced, limit)));
    for (;;) {
      const size_t have = body.size();
      if (have == limit && (!announced || *announced != have)) return Reading{};
      Request::Result r = req.run([&] { return WinHttpQueryDataAvailable(req.get(), nullptr); });
      if (r.stopped) return Reading{.stopped = true};
      if (r.error != 0) return Reading{.error = r.error};
      if (r.bytes == 0) return Reading{.truncated = announced && *announced > have};
      if (have == limit) return Reading{};  // more than announced: left unread
      for (size_t want : {static_cast<size_t>(r.bytes), kReadChunk}) {
        if (std::optional<Reading> end = readSome(req, std::min(want, limit - body.size()), announced)) return *end;
      }
    }
  }

  // Appends up to `want` bytes to the exchange's body; returns how reading
  // ended, or nothing while the body goes on.
  static std::optional<Reading> readSome(Request& req, size_t want, std::optional<uint64_t> announced) {
    if (want == 0) return std::nullopt;
    std::string& body = req.ex().body;
    const size_t have = body.size();
    body.resize(have + want);
    char* into = body.data() + have;
    Request::Result r = req.run([&] { return WinHttpReadData(req.get(), into, static_cast<DWORD>(want), nullptr); });
    if (r.stopped) return Reading{.stopped = true};  // the buffer stays with the exchange
    body.resize(have + std::min<size_t>(r.bytes, want));
    if (r.error != 0) return Reading{.error = r.error};
    if (r.bytes == 0) return Reading{.truncated = announced && *announced > have};
    return std::nullopt;
  }

  // The error of a failed call, in the words of the rest of the program.
  static Error failure(DWORD code, const Request& req, const Context& caller, const Context& limit,
                       const HttpUrl& url, const std::optional<HttpUrl>& proxy, bool readingBody) {
    const std::string via = proxy ? "proxyconnect tcp: " : "";
    const HttpUrl& dialed = proxy ? *proxy : url;
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT:
      case kSocketTimedOut:
        return stoppedError(caller, url, readingBody);
      case ERROR_WINHTTP_OPERATION_CANCELLED:
        if (limit.err()) return stoppedError(caller, url, readingBody);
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
        std::lock_guard lock(req.ex().mu);
        flags = req.ex().tlsFlags;
      }
      return urlError(url, tlsReason(code, flags));
    }
    return urlError(url, systemText(code));
  }

  const HttpClientOptions options_;
  const ProxyEnv proxyEnv_;
  std::mutex mu_;  // guards sessions_
  // "" for direct requests, else the proxy's "host:port".
  std::map<std::string, Handle> sessions_;
};

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options) {
  return std::make_unique<WinHttpClient>(options);
}

}  // namespace pw
