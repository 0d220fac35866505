#include "platform/winhttp_request_win32.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/format.h"
#include "platform/wide_win32.h"
#include "platform/winhttp_errors_win32.h"
#include "platform/winhttp_request_options_win32.h"

namespace pw::win {
namespace {

using http_detail::urlError;

// Bytes asked for by one read after the buffered ones.
constexpr size_t kReadChunk = 256 << 10;
// A redirect's body is read this far so that its connection can be reused.
constexpr size_t kRedirectDrain = 2 << 10;
// WSAETIMEDOUT, as Wine's WinHTTP reports a timed-out read.
constexpr DWORD kSocketTimedOut = 10060;

void CALLBACK statusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* tag = reinterpret_cast<HandleTag*>(context);
  if (!tag) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete tag;  // the handle's last callback
    return;
  }
  tag->request->onStatus(tag->attempt, status, info, length);
}

}  // namespace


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
  runner_.router().route(hop_.url, [self = shared_from_this()](ProxyRoute route) {
    self->routed(std::move(route));
  });
  std::unique_lock lock(mu_);
  drive(lock);
}

void Request::routed(ProxyRoute route) {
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
  if (url.scheme == "https" && runner_.roots() && !runner_.roots()->loadError().empty()) {
    return finish(Stop::kNone, urlError(url, runner_.roots()->loadError()));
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
  if (!session) return finish(Stop::kNone, urlError(url, winhttpErrorText(GetLastError())));
  // An IPv6 literal goes in brackets, as it appears in the Host header.
  const std::string server = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  connection_.reset(WinHttpConnect(session, widen(server).c_str(), static_cast<INTERNET_PORT>(portNumber), 0));
  if (!connection_) return finish(Stop::kNone, urlError(url, winhttpErrorText(GetLastError())));
  std::string object = url.path.empty() ? "/" : url.path;
  if (!url.query.empty() || url.forceQuery) object += "?" + url.query;
  const DWORD openFlags = (url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                          WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  request_ = WinHttpOpenRequest(connection_.get(), L"GET", widen(object).c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, openFlags);
  if (!request_) return finish(Stop::kNone, urlError(url, winhttpErrorText(GetLastError())));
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
    return finish(Stop::kNone, urlError(url, winhttpErrorText(GetLastError())));
  }
  tag_ = nullptr;  // WinHTTP frees it with the handle's last callback
  if (Error err = configureRequest(request_, hop_, proxy_, &decoding_)) return finish(Stop::kNone, err);
  if (url.scheme == "https" && runner_.roots()) ChosenRoots::configureSecurity(request_);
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
  if (hop_.url.scheme == "https" && runner_.roots()) {
    if (std::optional<std::string> why = runner_.roots()->refusal(request_, hop_.url.host)) {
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
  result_.date = responseHeader(request_, WINHTTP_QUERY_DATE).value_or("");
  result_.retryAfter = responseHeader(request_, WINHTTP_QUERY_RETRY_AFTER).value_or("");
  result_.redirecting = http_detail::followsRedirect(status, result_.location);
  // A chunked body's length is known only at its end. A 304 or 204 has no
  // body whatever length it announces (a 304 names the length of the copy
  // the caller already has).
  // A decoded body's length is known only at its end too: a Content-Length
  // counts the bytes on the wire.
  const bool bodiless = status == 304 || status == 204;
  if (!bodiless && !decoding_ && !responseHeader(request_, WINHTTP_QUERY_TRANSFER_ENCODING)) {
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

// The proxy asks who we are: the request is sent again on the same handle
// with what chooseSignIn() picks; a proxy that still refuses ends the hop.
void Request::signIn() {
  const bool haveUser = !proxy_->userinfo.empty();
  const SignInChoice choice = chooseSignIn(request_, haveUser);
  if (choice.scheme == 0) return finish(Stop::kNone, signInRefused(choice.refusal));
  if (signIns_ >= choice.rounds) {
    return finish(Stop::kNone, signInRefused(http_detail::signInTried(choice.name, haveUser)));
  }
  ++signIns_;
  if (std::string why = setSignIn(request_, choice, *proxy_); !why.empty()) {
    return finish(Stop::kNone, signInRefused(why));
  }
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
  http_detail::growBody(body_, want, limit_);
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

// The error of a failed call, in the words of the rest of the program.
Error Request::failure(DWORD code, bool readingBody) {
  DWORD flags = 0;
  {
    std::lock_guard lock(mu_);
    flags = tlsFlags_;
  }
  return urlError(hop_.url, http_detail::failureReason(winhttpFailure(code, flags, readingBody), hop_.url, proxy_,
                                                       routeNote()));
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

}  // namespace pw::win
