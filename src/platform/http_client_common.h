#ifndef PW_PLATFORM_HTTP_CLIENT_COMMON_H_
#define PW_PLATFORM_HTTP_CLIENT_COMMON_H_

#include <functional>
#include <memory>
#include <string>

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
};

// The client over `runner`: start() and the redirect loop, with the limits of
// `options`.
std::unique_ptr<HttpClient> newRedirectingClient(const HttpClientOptions& options, std::unique_ptr<HopRunner> runner);

// Whether a response with `status` and a Location header `location` ("" for
// none) is a redirect that is followed. Another 3xx is a response like any
// other.
bool followsRedirect(long status, const std::string& location);

// The target of a Location `ref` seen on a response to `base`, resolved by
// the rules of relative references (dot segments removed).
HttpUrl resolveReference(const HttpUrl& base, const HttpUrl& ref);

// The reason of a refused server certificate, in the program's words:
// "tls: failed to verify certificate: x509: " and `problem`.
std::string certificateRefused(const std::string& problem);

// The URL as error texts show it: the password hidden.
std::string shownUrl(const HttpUrl& u);

// `Get "URL": cause`, wrapping the cause.
Error urlError(const HttpUrl& u, const Error& cause);
Error urlError(const HttpUrl& u, const std::string& reason);

}  // namespace pw::http_detail

#endif  // PW_PLATFORM_HTTP_CLIENT_COMMON_H_
