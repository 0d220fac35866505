#ifndef PW_PLATFORM_WINHTTP_REQUEST_WIN32_H_
#define PW_PLATFORM_WINHTTP_REQUEST_WIN32_H_

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/http_client_common.h"
#include "platform/http_url.h"
#include "platform/proxy_route.h"
#include "platform/winhttp_trust_win32.h"

// One hop of the WinHTTP client, in asynchronous mode: its request handles,
// whose completions arrive through WinHTTP's status callback, and the steps
// that they lead to. Internal to the WinHTTP client.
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
// of its own whose completions alone count from then on.
namespace pw::win {

using http_detail::Hop;
using http_detail::HopControl;
using http_detail::HopResult;
using http_detail::ProxyRoute;
using Stop = HopResult::Stop;

struct HandleCloser {
  void operator()(void* h) const {
    if (h) WinHttpCloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

class Request;

// What a hop needs of the client that runs it.
class RequestRunner {
 public:
  virtual ~RequestRunner() = default;
  // Runs `fn` soon on a thread of the system's pool.
  virtual void post(std::function<void()> fn) = 0;
  // Reports the end of hop `r` from the pool, and forgets the hop.
  virtual void report(std::shared_ptr<Request> r, std::function<void(HopResult)> ended, HopResult result) = 0;
  // The session for requests through `proxy` (or direct ones); null when
  // none can be made (GetLastError() says why).
  virtual HINTERNET sessionFor(const std::optional<HttpUrl>& proxy) = 0;
  virtual http_detail::ProxyRouter& router() = 0;
  // The authorities trusted alone; null: the system's store.
  virtual const ChosenRoots* roots() const = 0;
};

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
  Request(RequestRunner& runner, Hop hop, std::function<void(HopResult)> ended)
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

  void routed(ProxyRoute route);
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

  void armTimer();
  static void CALLBACK onTimer(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER);
  Error failure(DWORD code, bool readingBody);
  Error signInRefused(const std::string& why);
  // What the route adds to the text of a failure on it: "；..." or "".
  std::string routeNote() const;

  RequestRunner& runner_;
  const Hop hop_;
  std::function<void(HopResult)> ended_;

  // Touched only by the thread that runs a step.
  ProxyRoute route_;
  size_t way_ = 0;                // the way being tried
  std::vector<std::string> skipped_;  // ways that could not be connected to
  int signIns_ = 0;               // answers to the proxy's 407
  Handle connection_;
  HINTERNET request_ = nullptr;   // closed through closeHandles()
  HandleTag* tag_ = nullptr;      // until WinHTTP has taken it
  DWORD_PTR context_ = 0;         // the tag of the current handle
  std::optional<HttpUrl> proxy_;
  Phase phase_ = Phase::kRouting;
  bool decoding_ = false;    // WinHTTP decodes the body; its limit counts decoded bytes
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
  std::optional<ProxyRoute> arrived_;  // the route, until a step takes it
  unsigned attempt_ = 0;              // whose completions count; changed by a step
  bool ended_flag_ = false;           // the end is recorded
  bool closed_ = false;
  DWORD tlsFlags_ = 0;                // what a failed certificate check reported
};

}  // namespace pw::win

#endif  // PW_PLATFORM_WINHTTP_REQUEST_WIN32_H_
