// The HTTP client on libcurl. Each call drives one easy handle through a multi
// handle of its own, so that the caller's context can wake the wait at once
// (curl_multi_wakeup). The pairs are pooled: a multi handle keeps its
// connections, so later calls reuse them. Redirects are followed here, not by
// libcurl, to apply the client's limit and report errors the way the rest of
// the program words them.

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/format.h"
#include "base/strings.h"
#include "platform/http_client_common.h"
#include "platform/http_client.h"
#include "platform/http_url.h"
#include "platform/proxy_env.h"

namespace pw {
namespace {

using http_detail::followedRedirect;
using http_detail::urlError;

using Headers = std::vector<std::pair<std::string, std::string>>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// HTTP's optional white space around a header line's parts.
std::string_view trimHeaderSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// An easy handle with the multi handle that drives it and keeps its
// connections. Used by one call at a time.
struct Handles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

class HandlePool {
 public:
  std::unique_ptr<Handles> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return std::make_unique<Handles>();
  }
  void give(std::unique_ptr<Handles> h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
    // Otherwise `h` is cleaned up here; a few extra connections closing is fine.
  }

 private:
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handles>> idle_;
};

// Handles taken from the pool for one call, given back on every way out.
class Lease {
 public:
  explicit Lease(HandlePool& pool) : pool_(pool), h_(pool.take()) {}
  ~Lease() { pool_.give(std::move(h_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Handles* operator->() const { return h_.get(); }

 private:
  HandlePool& pool_;
  std::unique_ptr<Handles> h_;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist headerList(const Headers& headers) {
  curl_slist* list = nullptr;
  bool hasAccept = false;
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
    hasAccept = hasAccept || equalFoldAscii(name, "Accept");
  }
  // libcurl adds "Accept: */*" on its own; send only what the caller asked for.
  if (!hasAccept) list = curl_slist_append(list, "Accept:");
  return Slist(list);
}

// What one request/response exchange (one hop of a redirect chain) leaves.
struct Hop {
  CURL* easy = nullptr;
  size_t limit = 0;

  // The header block being received.
  bool inBlock = false;
  std::optional<std::string> blockContentType;
  std::optional<std::string> blockLocation;

  // The response, once its header block is complete.
  bool haveResponse = false;
  long status = 0;
  std::string contentType;
  std::string location;
  bool redirecting = false;  // a redirect that will be followed; its body is dropped

  std::string body;
  bool limitReached = false;
  char errbuf[CURL_ERROR_SIZE] = {};
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    hop->inBlock = true;
    hop->blockContentType.reset();
    hop->blockLocation.reset();
    return len;
  }
  if (!hop->inBlock) return len;  // trailers
  line = trimHeaderSpace(line);
  if (line.empty()) {
    hop->inBlock = false;
    long code = 0;
    curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // interim response
    hop->haveResponse = true;
    hop->status = code;
    hop->contentType = hop->blockContentType.value_or("");
    hop->location = hop->blockLocation.value_or("");
    hop->redirecting = followedRedirect(code) && !hop->location.empty();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = trimHeaderSpace(line.substr(0, colon));
  std::string value(trimHeaderSpace(line.substr(colon + 1)));
  if (equalFoldAscii(name, "Content-Type") && !hop->blockContentType) hop->blockContentType = value;
  if (equalFoldAscii(name, "Location") && !hop->blockLocation) hop->blockLocation = value;
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * count;
  if (hop->redirecting) return len;
  if (hop->body.empty()) {
    curl_off_t announced = -1;
    curl_easy_getinfo(hop->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0) hop->body.reserve(std::min(static_cast<size_t>(announced), hop->limit));
  }
  const size_t room = hop->limit - hop->body.size();
  hop->body.append(data, std::min(len, room));
  if (len < room) return len;
  if (len == room) {
    // Exactly at the limit: let a body that ends here finish by itself (the
    // connection stays usable); stop one that announced more or no length.
    curl_off_t announced = -1;
    curl_easy_getinfo(hop->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0 && static_cast<size_t>(announced) == hop->body.size()) return len;
  }
  hop->limitReached = true;
  return CURL_WRITEFUNC_ERROR;
}

std::string errnoText(long osErrno) {
  std::string s = std::generic_category().message(static_cast<int>(osErrno));
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The reason of a failed transfer, in the words of the rest of the program.
std::string failureReason(CURLcode rc, const Hop& hop, const HttpUrl& url, const std::optional<HttpUrl>& proxy) {
  long osErrno = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_OS_ERRNO, &osErrno);
  const std::string via = proxy ? "proxyconnect tcp: " : "";
  const HttpUrl& dialed = proxy ? *proxy : url;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return via + "dial tcp: lookup " + dialed.host + ": no such host";
    case CURLE_COULDNT_CONNECT:
      if (osErrno != 0) return via + "dial tcp " + dialed.hostPort() + ": connect: " + errnoText(osErrno);
      break;
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_GOT_NOTHING:
      return "EOF";
    default:
      break;
  }
  return hop.errbuf[0] ? std::string(hop.errbuf) : std::string(curl_easy_strerror(rc));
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

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(const HttpClientOptions& options)
      : options_(options), proxyEnv_(ProxyEnv::fromEnvironment()) {
    globalInit();
  }

  HttpResponse get(const Context& ctx, const std::string& url, const Headers& headers, size_t bodyLimit) override {
    HttpResponse out;
    HttpUrl current;
    if (Error err = parseHttpUrl(url, &current)) {
      out.err = err;
      return out;
    }
    // A timeout of zero or less means no limit of the client's own.
    const Clock::time_point deadline =
        options_.timeout.count() > 0 ? Clock::now() + options_.timeout : Clock::time_point::max();
    Slist list = headerList(headers);
    Lease lease(pool_);
    CURLM* multi = lease->multi;
    // Declared after the lease: unregistered (and waited for) before the
    // handles go back to the pool.
    DoneCallback wake = ctx.onDone([multi] { curl_multi_wakeup(multi); });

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
      hop.easy = lease->easy;
      hop.limit = bodyLimit;
      if (Error err = transfer(ctx, deadline, multi, list.get(), current, hop)) {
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
      char* next = nullptr;
      curl_easy_getinfo(lease->easy, CURLINFO_REDIRECT_URL, &next);
      HttpUrl target;
      Error err = next ? parseHttpUrl(next, &target) : newError("invalid URL");
      if (err) {
        out.err = urlError(current, format("failed to parse Location header %q: %v", hop.location, err));
        return out;
      }
      current = target;
    }
  }

 private:
  // Runs one exchange to its end, to the body limit, to the deadline or to
  // the end of `ctx`, whichever comes first.
  Error transfer(const Context& ctx, Clock::time_point deadline, CURLM* multi, curl_slist* headers,
                 const HttpUrl& url, Hop& hop) {
    if (Error err = ctx.err()) return urlError(url, err);
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return timeoutError(url, hop);

    const std::optional<HttpUrl> proxy = proxyFor(proxyEnv_, url);
    const std::string urlText = url.text();
    const std::string proxyText = curlProxy(proxy);
    CURL* easy = hop.easy;
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, urlText.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // the body as sent
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);             // no dot-segment folding
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // An explicit proxy ("" for none) keeps libcurl from reading the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxyText.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (deadline != Clock::time_point::max()) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, hop.errbuf);

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return urlError(url, std::string("cannot start request"));
    std::optional<CURLcode> result;
    Error stopped;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
      }
      if (result) break;
      if (Error err = ctx.err()) {
        stopped = urlError(url, err);
        break;
      }
      remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (remaining.count() <= 0) {
        stopped = timeoutError(url, hop);
        break;
      }
      if (mc != CURLM_OK) {
        stopped = urlError(url, std::string(curl_multi_strerror(mc)));
        break;
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<int64_t>(remaining.count(), 1000)), nullptr);
    }
    curl_multi_remove_handle(multi, easy);

    if (stopped) return stopped;
    if (*result == CURLE_OK || (*result == CURLE_WRITE_ERROR && hop.limitReached)) return Error();
    if (*result == CURLE_OPERATION_TIMEDOUT) return timeoutError(url, hop);
    return urlError(url, failureReason(*result, hop, url, proxy));
  }

  static Error timeoutError(const HttpUrl& url, const Hop& hop) {
    return http_detail::timeoutError(url, hop.haveResponse && !hop.redirecting);
  }

  const HttpClientOptions options_;
  const ProxyEnv proxyEnv_;
  HandlePool pool_;
};

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options) {
  return std::make_unique<CurlHttpClient>(options);
}

}  // namespace pw
