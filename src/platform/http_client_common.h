#ifndef PW_PLATFORM_HTTP_CLIENT_COMMON_H_
#define PW_PLATFORM_HTTP_CLIENT_COMMON_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"
#include "platform/http_url.h"

// What the HTTP clients of every platform share: the redirect loop, which
// redirects it follows, how a Location is resolved and the words of the
// errors. A platform implements one hop, one request/response exchange, and
// the loop here turns hops into a client. Internal to the platform layer.
namespace pw::http_detail {

// One request/response exchange of a redirect chain.
struct Hop {
  HttpUrl url;
  std::shared_ptr<const HttpHeaders> headers;
  size_t bodyLimit = 0;
  // When the exchange must end: the client's timeout or the caller's
  // deadline, whichever comes first. The platform enforces it with a timer
  // of its own; Clock::time_point::max() for none.
  Clock::time_point deadline = Clock::time_point::max();
};

// How a hop ended.
struct HopResult {
  enum class Stop {
    kNone,       // it ran to its end, or failed (`err`)
    kCancelled,  // stopped through HopControl, or the client is going away
    kDeadline,   // the hop's deadline passed
  };
  Stop stop = Stop::kNone;
  Error err{};                // a failure, in the platform's words, naming the URL
  bool haveResponse = false;  // the header block of a final (non-1xx) response arrived
  int status = 0;
  std::string contentType{};  // first value; "" when absent
  std::string location{};     // first value, as written; "" when absent
  std::string etag{};         // first value of ETag; "" when absent
  std::string lastModified{};  // first value of Last-Modified; "" when absent
  std::string retryAfter{};    // first value of Retry-After; "" when absent
  std::string date{};          // first value of Date; "" when absent
  bool redirecting = false;   // a redirect that will be followed (its body is dropped)
  std::string body{};         // at most the hop's body limit
};

// Stops one hop. Safe to call from any thread, at any time, any number of
// times; after the hop has ended it does nothing.
class HopControl {
 public:
  virtual ~HopControl() = default;
  // The hop ends soon with Stop::kCancelled (unless it ends otherwise first).
  virtual void stop() = 0;
};

// A platform's way of running hops, on threads of its own.
class HopRunner {
 public:
  // Ends every hop still running with Stop::kCancelled, runs everything
  // posted, and returns once no callback of it runs any more.
  virtual ~HopRunner() = default;
  // Starts `hop` and returns at once. `ended` runs exactly once, on a thread
  // of the runner's own (never inside startHop), and may start another hop.
  virtual std::shared_ptr<HopControl> startHop(Hop hop, std::function<void(HopResult)> ended) = 0;
  // Runs `fn` soon on a thread of the runner's own.
  virtual void post(std::function<void()> fn) = 0;
  // What HttpClient::routesUsed() reports.
  virtual std::vector<RouteUsed> routesUsed() const { return {}; }
};

// The client over `runner`: start() and the redirect loop, with the limits of
// `options`.
std::unique_ptr<HttpClient> newRedirectingClient(const HttpClientOptions& options, std::unique_ptr<HopRunner> runner);

// Whether a response with `status` and a Location header `location` ("" for
// none) is a redirect that is followed. Another 3xx is a response like any
// other.
bool followsRedirect(long status, const std::string& location);

// The target of a Location `ref` seen on a response to `base`: a reference
// relative to `base` resolved against it, with dot segments removed.
HttpUrl resolveReference(const HttpUrl& base, const HttpUrl& ref);

// Makes room in `body` for `more` bytes on its way to `limit`: the capacity
// doubles, but never past the limit, so that a body read up to its limit (a
// decoded one, whose length nothing announces) holds the limit at most, not
// twice it.
void growBody(std::string& body, size_t more, size_t limit);

// What a request asks the client to decode: its Accept-Encoding when that
// names anything but "identity"; "" when it asks for the body as stored.
std::string decodedEncodings(const HttpHeaders& headers);

// The causes of failed exchanges in the program's words, named after the
// platform's own text so that the log and the sync answer say what went
// wrong: "dial tcp: lookup host: no such host（域名无法解析）".
inline constexpr std::string_view kCauseProxySignIn = "代理服务器拒绝登录";
inline constexpr std::string_view kCauseProxyUnreachable = "无法连接代理服务器";
inline constexpr std::string_view kCauseNameNotResolved = "域名无法解析";
inline constexpr std::string_view kCauseConnectionRefused = "连接被拒绝";
inline constexpr std::string_view kCauseTimeLimit = "超过时限";

// `reason` with its cause: "reason（cause）".
std::string withCause(const std::string& reason, std::string_view cause);

// A proxy that answered 407 to the end, with why we could not sign in:
// "proxy host:port answered 407 Proxy Authentication Required（代理服务器拒绝登录：why）".
std::string proxySignInRefused(const HttpUrl& proxy, std::string_view why);
inline constexpr std::string_view kSignInNeedsPassword = "代理要求用户名和密码，代理地址中却没有";
inline constexpr std::string_view kSignInUnsupported = "代理要求的登录方式不受支持";
// What was tried: the URL's user name with `scheme`, or the user's own logon.
std::string signInTried(std::string_view scheme, bool withUrlsUser);

// The reason of a refused server certificate with its cause:
// "tls: failed to verify certificate: x509: " and `problem`, where
// `problem` is one of the texts below or another of the platform's.
std::string certificateRefused(const std::string& problem);
inline constexpr std::string_view kUnknownAuthority = "certificate signed by unknown authority";
inline constexpr std::string_view kHostMismatch = "certificate is not valid for the requested host";
inline constexpr std::string_view kCertificateExpired = "certificate has expired or is not yet valid";
inline constexpr std::string_view kCertificateRevoked = "certificate has been revoked";

// Why an exchange failed, in terms that every platform's client can say;
// failureReason() gives the words, so that both clients say the same.
struct Failure {
  enum class Kind {
    kNameNotResolved,    // of the server, or of the proxy dialed
    kConnectionRefused,  // by the server, or by the proxy dialed
    kCannotConnect,      // for another reason: `detail`, in the system's words
    kEndInBody,          // the connection ended before the body did
    kEndBeforeResponse,  // the connection ended before a response
    kMalformedResponse,
    kCancelled,
    kCertificate,        // `detail`: the problem, as certificateRefused() takes it
    kHandshake,          // TLS failed, and the platform does not say why
    kPlatform,           // `detail`: the platform's own text
  };
  Kind kind = Kind::kPlatform;
  std::string detail{};
};

// The reason of `failure` in an exchange for `url` that dialed `proxy` (or,
// without one, the server), with `routeNote` ("；...") after its cause.
std::string failureReason(const Failure& failure, const HttpUrl& url, const std::optional<HttpUrl>& proxy,
                          std::string_view routeNote = "");

// The URL as error texts show it: the password hidden.
std::string shownUrl(const HttpUrl& u);

// `Get "URL": cause`, wrapping the cause.
Error urlError(const HttpUrl& u, const Error& cause);
Error urlError(const HttpUrl& u, const std::string& reason);

}  // namespace pw::http_detail

#endif  // PW_PLATFORM_HTTP_CLIENT_COMMON_H_
