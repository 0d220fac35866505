#include "server/http_server.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/system.h"
#include "server/request_framing.h"

namespace pw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Asynchronous steps give their error as a value: no exception is thrown for
// what a network does every day.
constexpr auto kAwaitResult = asio::as_tuple(asio::use_awaitable);

// Go's MaxHeaderBytes default.
constexpr size_t kMaxHeaderBytes = 1 << 20;
// A request body up to this size is read and dropped so that the connection
// can be kept; a larger one closes the connection (Go: 256 KiB).
constexpr uint64_t kMaxDiscardedBody = 256 << 10;
// Bytes of following requests read ahead while a handler's task runs;
// reading stops there, so a client cannot make the server buffer without
// bound.
constexpr size_t kMaxReadAhead = 1 << 20;
// After the reply of a connection that closes, incoming bytes are drained
// this long so that the close does not reset the reply away.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// An idle connection waits for its next request with a buffer this small
// (a request's first bytes; the header read takes the rest), so that many
// idle connections hold little memory.
constexpr size_t kIdleReadSize = 512;

// A system error's reason as Go prints it: in lower case.
std::string reason(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string hostPort(const asio::ip::address& address, int port) {
  if (address.is_v6()) return format("[%s]:%d", address.to_string(), port);
  return format("%s:%d", address.to_string(), port);
}

// A body type that counts the bytes of a request body and drops them,
// refusing more than `limit`.
struct DiscardBody {
  struct value_type {
    uint64_t size = 0;
    uint64_t limit = kMaxDiscardedBody;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = asio::buffer_size(buffers);
      body_.size += n;
      ec = body_.size > body_.limit ? beast::error_code(http::error::body_limit) : beast::error_code();
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<DiscardBody>;

// The bytes a Host header may hold (Go's httpguts.ValidHostHeader).
bool validHostHeader(std::string_view host) {
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// The Date header line for the second `now` falls in:
// "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n".
struct DateLine {
  char text[48];
  size_t size = 0;
};

DateLine formatDateLine(std::chrono::sys_seconds now) {
  using namespace std::chrono;
  auto day = floor<days>(now);
  year_month_day ymd(day);
  hh_mm_ss hms(now - day);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  DateLine line;
  int n = std::snprintf(line.text, sizeof line.text, "Date: %s, %02u %s %04d %02d:%02d:%02d GMT\r\n",
                        kDays[weekday(day).c_encoding()], static_cast<unsigned>(ymd.day()),
                        kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  line.size = n > 0 ? static_cast<size_t>(n) : 0;
  return line;
}

// The Date line for now, made once a second on each thread. Plain data: a
// thread_local with a destructor would take the dynamic loader's lock on
// first use, and wait for a library being loaded meanwhile.
std::string_view dateLine() {
  thread_local std::chrono::sys_seconds second{};
  thread_local DateLine line;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (line.size == 0 || now != second) {
    second = now;
    line = formatDateLine(now);
  }
  return std::string_view(line.text, line.size);
}

std::string statusText(int status) {
  std::string_view text = http::obsolete_reason(static_cast<http::status>(status));
  if (text == "<unknown-status>") return format("status code %d", status);
  return std::string(text);
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Header values go out on one line: a CR or LF becomes a space.
void appendOneLine(std::string& out, std::string_view s) {
  for (char c : s) out += (c == '\r' || c == '\n') ? ' ' : c;
}

bool headerHasToken(std::string_view value, std::string_view token) {
  std::string lower = asciiLower(value);
  size_t start = 0;
  while (start <= lower.size()) {
    size_t comma = lower.find(',', start);
    std::string_view item = std::string_view(lower).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == token) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

bool parseTarget(Request& r) {
  std::string_view rest = r.target;
  if (rest.empty()) return false;
  if (rest[0] != '/') {
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
      if (!isSchemeChar(rest[i], i == 0)) return false;
    }
    rest = rest.substr(colon + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) authority = authority.substr(authority.rfind('@') + 1);
    r.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    r.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::optional<std::string> path = percentDecode(rest);
  if (!path) return false;
  r.path = std::move(*path);
  return true;
}

std::string responseHead(int status, const Headers& headers, std::string_view contentLength) {
  std::string head = format("HTTP/1.1 %d %s\r\n", status, statusText(status));
  for (const auto& [name, value] : headers.fields()) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;
    }
    appendOneLine(head, name);
    head += ": ";
    appendOneLine(head, value);
    head += "\r\n";
  }
  if (bodyAllowed(status)) {
    head += "Content-Length: ";
    appendOneLine(head, contentLength);
    head += "\r\n";
  }
  return head;
}

namespace detail {

struct ListenerState {
  explicit ListenerState(asio::io_context& io) : acceptor(io), backoff(io) {}
  tcp::acceptor acceptor;  // used on its context's thread only
  asio::steady_timer backoff;  // pause after a temporary accept failure
  std::string address;
  int port = 0;
};

class Session;

// What the listeners and connections of one server share.
struct ServerState {
  ServerState(IoThreads& threads, Handler h, HttpServerOptions o)
      : io(threads), handler(std::move(h)), options(o) {}

  IoThreads& io;
  const Handler handler;
  const HttpServerOptions options;

  Mutex mu;
  CondVar idle;  // signalled when the last session or accept loop ends
  bool closed GUARDED_BY(mu) = false;
  int acceptLoops GUARDED_BY(mu) = 0;  // running, their `ended` not yet called
  std::vector<std::weak_ptr<ListenerState>> listeners GUARDED_BY(mu);
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions GUARDED_BY(mu);

  // Registers a new connection; false once the server is closing.
  bool adopt(const std::shared_ptr<Session>& session) EXCLUDES(mu);
  void acceptLoopEnded() EXCLUDES(mu) {
    MutexLock lock(mu);
    --acceptLoops;
    idle.notifyAll();
  }
};

// One accepted connection, served by one coroutine (run()) on the thread of
// its socket's context: read a request, answer it, write the reply, repeat.
// Every member is used on that thread only.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<ServerState> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)), watchEnded_(stream_.get_executor()) {}

  ~Session() {
    MutexLock lock(server_->mu);
    server_->sessions.erase(this);
    server_->idle.notifyAll();
  }

  // Serves the connection to its end; `self` keeps the session alive.
  asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<Session> self) {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    // Bodies sent from the kernel are written to the socket directly.
    stream_.socket().native_non_blocking(true, ec);
    while (!closed_) {
      bool read = co_await readRequest();
      if (!read) break;
      bool answered = co_await answer();
      if (!answered) break;
      if (!req_.keepAlive) {
        co_await lingerAndClose();
        break;
      }
      if (!req_.bodyDone) {
        bool dropped = co_await discardBody();
        if (!dropped) break;
      }
      bool more = co_await awaitNextRequest();
      if (!more) break;
    }
    closeNow();
  }

  // Closes the connection from any thread.
  void closeFromOutside() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  // What is known of the request being served.
  struct RequestState {
    bool keepAlive = true;
    bool http10 = false;
    bool bodyDone = false;      // its body (if any) is read to its end
    bool bodyTooLarge = false;  // its body is over kMaxDiscardedBody
    bool mayRead = true;        // bytes may be read while its task runs
  };

  // Reads the next request's header within the time limit and checks it.
  // False when the connection ends here (after a refusal, or without one
  // when the client went away or took too long).
  asio::awaitable<bool> readRequest() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);  // enforced by DiscardBody after the header
    request_ = Request();
    req_ = RequestState();
    stream_.expires_after(server_->options.readHeaderTimeout);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, *parser_, kAwaitResult);
    stream_.expires_never();
    if (ec == http::error::header_limit) co_return co_await refuse("431 Request Header Fields Too Large", "");
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::eof || ec == asio::error::connection_reset) {
      closeNow();
      co_return false;
    }
    if (ec) co_return co_await refuse("400 Bad Request", "");

    auto& msg = parser_->get();
    request_.method = std::string(msg.method_string());
    request_.target = std::string(msg.target());
    for (const auto& field : msg) request_.headers.add(field.name_string(), field.value());
    req_.keepAlive = msg.keep_alive();
    req_.http10 = msg.version() == 10;

    if (msg.version() / 10 != 1) co_return co_await refuse("505 HTTP Version Not Supported", "unsupported protocol version");
    if (request_.target == "*") co_return co_await refuseAsterisk();
    if (!parseTarget(request_)) co_return co_await refuse("400 Bad Request", "malformed request target");
    int hosts = static_cast<int>(std::count_if(msg.begin(), msg.end(), [](const auto& f) {
      return beast::iequals(f.name_string(), "host");
    }));
    if (hosts > 1) co_return co_await refuse("400 Bad Request", "too many Host headers");
    if (hosts == 0 && !req_.http10) co_return co_await refuse("400 Bad Request", "missing required Host header");
    std::string hostHeader = request_.headers.get("Host");
    if (!validHostHeader(hostHeader)) co_return co_await refuse("400 Bad Request", "malformed Host header");
    if (request_.host.empty()) request_.host = hostHeader;
    if (std::string why = requestFramingRefusal(request_.headers); !why.empty()) {
      co_return co_await refuse("400 Bad Request", why);
    }

    // A client waiting for "100 Continue" gets none: handlers do not read
    // bodies, so the body is never asked for and the connection ends after.
    bool expectContinue = headerHasToken(request_.headers.get("Expect"), "100-continue");
    req_.bodyDone = parser_->is_done();
    if (!req_.bodyDone && expectContinue) req_.keepAlive = false;
    req_.mayRead = req_.bodyDone || !expectContinue;
    co_return true;
  }

  // Answers the request read; false when the connection has ended. The
  // response lives only for this, not while the connection idles.
  asio::awaitable<bool> answer() {
    Response w;
    bool handled = co_await handle(w);
    if (!handled) co_return false;
    bool written = co_await writeResponse(w);
    co_return written;
  }

  // Runs the handler and, when it hands back a task, awaits that while the
  // connection is watched. False when the connection is to be dropped
  // without a reply (the server is closing, the handler failed).
  asio::awaitable<bool> handle(Response& w) {
    if (serverClosed()) co_return false;
    requestContext_.emplace(withCancel(Context::background()));
    request_.ctx = requestContext_->ctx();
    bool failed = false;
    Handler::Later later;
    try {
      later = server_->handler(request_, w);
    } catch (...) {
      failed = true;  // as a panicking Go handler: the connection is dropped
    }
    if (later && !failed) {
      startWatching();
      try {
        co_await std::move(*later);
      } catch (...) {
        failed = true;
      }
      co_await stopWatching();
    }
    if (failed || closed_) {
      requestContext_.reset();
      co_return false;
    }
    co_return true;
  }

  // While a handler's task runs: drop a small body, then keep what the
  // client sends meanwhile (a pipelined request) and notice when it goes
  // away, which ends the request's context.
  void startWatching() {
    handling_ = true;
    watching_ = true;
    watchEnded_.expires_at(asio::steady_timer::time_point::max());
    auto self = shared_from_this();
    asio::co_spawn(stream_.get_executor(), watch(self), [self](std::exception_ptr) {
      self->watching_ = false;
      self->watchEnded_.cancel();
    });
  }

  asio::awaitable<void> stopWatching() {
    handling_ = false;
    if (!watching_) co_return;
    beast::error_code ec;
    stream_.socket().cancel(ec);  // the pending read ends with operation_aborted
    std::ignore = co_await watchEnded_.async_wait(kAwaitResult);
  }

  asio::awaitable<void> watch([[maybe_unused]] std::shared_ptr<Session> self) {
    while (handling_ && !closed_ && !peerGone_ && req_.mayRead) {
      if (!req_.bodyDone) {
        if (req_.bodyTooLarge) co_return;
        auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, kAwaitResult);
        if (ec == http::error::body_limit) {
          req_.bodyTooLarge = true;
        } else if (ec && ec != asio::error::operation_aborted) {
          // A body that cannot be read to its end has no request after it.
          req_.keepAlive = false;
          clientGone();
        } else if (!ec && parser_->is_done()) {
          req_.bodyDone = true;
        }
        continue;
      }
      if (buffer_.size() >= kMaxReadAhead) co_return;
      auto [ec, n] = co_await stream_.socket().async_read_some(buffer_.prepare(64 << 10), kAwaitResult);
      buffer_.commit(n);
      if (ec && ec != asio::error::operation_aborted) {
        // Go's rule: an end of stream means the client has gone only when no
        // following request is waiting; a reset always does.
        if (ec != asio::error::eof || buffer_.size() == 0) clientGone();
        peerGone_ = true;
      }
    }
  }

  bool serverClosed() const {
    MutexLock lock(server_->mu);
    return server_->closed;
  }

  void clientGone() {
    peerGone_ = true;
    if (requestContext_) requestContext_->cancel();
  }

  // Writes the reply, head and body in one gathered write. False when the
  // connection is gone.
  asio::awaitable<bool> writeResponse(Response& w) {
    if (closed_) co_return false;
    int status = w.status;
    if (status < 100 || status > 999) status = 500;
    const std::string& body = w.sharedBody ? *w.sharedBody : w.body;
    bool head = request_.method == "HEAD";

    // A body still arriving is dropped after the reply when it is small;
    // otherwise the connection ends with this reply.
    if (!req_.bodyDone) {
      auto remaining = parser_->content_length_remaining();
      uint64_t read = parser_->get().body().size;
      if (req_.bodyTooLarge || !req_.mayRead || (remaining && read + *remaining > kMaxDiscardedBody)) {
        req_.keepAlive = false;
      }
    }
    if (headerHasToken(w.headers.get("Connection"), "close")) req_.keepAlive = false;
    if (peerGone_ && buffer_.size() == 0) req_.keepAlive = false;

    const uint64_t bodySize = w.fileBody ? w.fileBody->size() : body.size();
    std::shared_ptr<const std::string> fields = w.readyHead;
    if (!fields || status != w.status) {
      // A HEAD reply may announce the length of a body it does not carry.
      std::string length = std::to_string(bodySize);
      if (head && !w.fileBody && body.empty() && w.headers.has("Content-Length")) {
        length = w.headers.get("Content-Length");
      }
      fields = std::make_shared<const std::string>(responseHead(status, w.headers, length));
    }
    tail_.clear();
    if (!w.headers.has("Date")) tail_ += dateLine();
    if (!req_.keepAlive) {
      tail_ += "Connection: close\r\n";
    } else if (req_.http10) {
      tail_ += "Connection: keep-alive\r\n";
    }
    tail_ += "\r\n";

    bool sent = false;
    const bool withBody = !head && bodyAllowed(status) && bodySize > 0;
    if (withBody && w.fileBody) {
      headText_.assign(*fields);
      headText_ += tail_;
      Error err = co_await w.fileBody->sendTo(stream_.socket(), headText_);
      sent = !err;
    } else if (withBody && w.sendableBody && w.sendableBody->size() == body.size()) {
      sent = co_await writeFromKernel(*fields, *w.sendableBody);
    } else {
      std::array<asio::const_buffer, 3> buffers{asio::buffer(*fields), asio::buffer(tail_), asio::const_buffer()};
      if (withBody) buffers[2] = asio::buffer(body);
      auto [ec, n] = co_await asio::async_write(stream_.socket(), buffers, kAwaitResult);
      sent = !ec;
    }
    requestContext_.reset();  // the request is done: its context ends
    if (!sent) {
      closeNow();
      co_return false;
    }
    co_return true;
  }

  // Writes the head and then the body from where the kernel holds it, one
  // stream, waiting for room on the socket as often as it fills.
  asio::awaitable<bool> writeFromKernel(const std::string& fields, const SendableBytes& body) {
    headText_.assign(fields);
    headText_ += tail_;
    size_t sent = 0;
    for (;;) {
      SendableBytes::Progress p = body.sendWithHead(stream_.socket().native_handle(), headText_, sent);
      sent = p.sent;
      if (p.error) co_return false;
      if (!p.wouldBlock) co_return true;
      auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_write, kAwaitResult);
      if (ec) co_return false;
    }
  }

  // Reads the rest of a small body before the next request.
  asio::awaitable<bool> discardBody() {
    while (!parser_->is_done()) {
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, kAwaitResult);
      if (ec == http::error::body_limit) {
        co_await lingerAndClose();
        co_return false;
      }
      if (ec) {
        closeNow();
        co_return false;
      }
    }
    req_.bodyDone = true;
    co_return true;
  }

  // An idle keep-alive connection may stay open without limit; the header
  // time limit starts when the next request's first bytes arrive. What the
  // last request held is let go meanwhile.
  asio::awaitable<bool> awaitNextRequest() {
    parser_.reset();
    request_ = Request();
    if (buffer_.size() > 0) co_return true;
    buffer_.shrink_to_fit();
    auto [ec, n] = co_await stream_.socket().async_read_some(buffer_.prepare(kIdleReadSize), kAwaitResult);
    if (ec) {
      closeNow();
      co_return false;
    }
    buffer_.commit(n);
    co_return true;
  }

  // Go's answer to a request it cannot read: a plain-text status, then
  // close. Always false: the connection ends.
  asio::awaitable<bool> refuse(std::string_view status, std::string_view why) {
    std::string body = std::string(status);
    if (!why.empty()) body += ": " + std::string(why);
    co_await writeRawAndClose(format(
        "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s", status, body));
    co_return false;
  }

  asio::awaitable<bool> refuseAsterisk() {
    co_await writeRawAndClose("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n" + std::string(dateLine()) +
                              "Connection: close\r\n\r\n");
    co_return false;
  }

  asio::awaitable<void> writeRawAndClose(std::string text) {
    auto [ec, n] = co_await asio::async_write(stream_.socket(), asio::buffer(text), kAwaitResult);
    if (ec) {
      closeNow();
      co_return;
    }
    co_await lingerAndClose();
  }

  // Ends the sending side, then drains what the client still sends for a
  // short while, so that unread bytes do not turn the close into a reset
  // that would destroy the reply before the client has read it.
  asio::awaitable<void> lingerAndClose() {
    if (closed_) co_return;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      closeNow();
      co_return;
    }
    const auto until = std::chrono::steady_clock::now() + kLingerTime;
    while (!closed_) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      stream_.expires_after(left);
      buffer_.clear();
      auto [readErr, n] = co_await stream_.async_read_some(buffer_.prepare(64 << 10), kAwaitResult);
      if (readErr) break;
    }
    closeNow();
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    if (requestContext_) requestContext_->cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  std::shared_ptr<ServerState> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Request request_;
  RequestState req_;
  std::optional<ScopedContext> requestContext_;
  std::string tail_;      // the Date and Connection lines of the reply being written
  std::string headText_;  // its whole head, when the body is sent from the kernel
  // While a handler's task runs.
  bool handling_ = false;
  bool watching_ = false;
  asio::steady_timer watchEnded_;  // cancelled when the watch has ended
  // The connection as a whole.
  bool peerGone_ = false;
  bool closed_ = false;
};

bool ServerState::adopt(const std::shared_ptr<Session>& session) {
  MutexLock lock(mu);
  if (closed) return false;
  sessions.emplace(session.get(), session);
  return true;
}

// Accepts connections until accepting fails for good, spreading them over
// the I/O threads; then reports the error.
asio::awaitable<void> acceptLoop(std::shared_ptr<ServerState> server, std::shared_ptr<ListenerState> listener,
                                 std::function<void(Error)> ended) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    asio::io_context& target = server->io.next();
    // Named, not bound at once: the socket must be destroyed with the frame.
    auto accepted = co_await listener->acceptor.async_accept(target, kAwaitResult);
    auto& [ec, socket] = accepted;
    if (ec && temporaryAcceptError(ec)) {
      // Go's accept back-off: 5 ms, doubling, at most 1 s.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      listener->backoff.expires_after(delay);
      std::ignore = co_await listener->backoff.async_wait(kAwaitResult);
      continue;
    }
    if (ec) {
      std::string why = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                            ? "use of closed network connection"
                            : reason(ec);
      ended(newError(format("accept tcp %s: %s", listener->address, why)));
      server->acceptLoopEnded();
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    auto session = std::make_shared<Session>(server, std::move(socket));
    if (!server->adopt(session)) continue;  // closing: dropped with the socket
    asio::co_spawn(target, session->run(session), asio::detached);
  }
}

void closeListener(const std::shared_ptr<ListenerState>& listener) {
  asio::post(listener->acceptor.get_executor(), [listener] {
    boost::system::error_code ec;
    listener->acceptor.close(ec);
    listener->backoff.cancel();
  });
}

}  // namespace detail

Listener::~Listener() { close(); }

std::string Listener::address() const { return state_->address; }

int Listener::port() const { return state_->port; }

void Listener::close() { detail::closeListener(state_); }

std::pair<std::unique_ptr<Listener>, Error> listenTcp(asio::io_context& io, const std::string& host, int port) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  std::string where = address.is_v6() && !ec ? format("[%s]:%d", host, port) : format("%s:%d", host, port);
  auto fail = [&](std::string_view step) {
    return std::make_pair(std::unique_ptr<Listener>(),
                          newError(format("listen tcp %s: %s: %s", where, step, reason(ec))));
  };
  if (ec) return fail("lookup");
  if (port < 0 || port > 65535) {
    return std::make_pair(std::unique_ptr<Listener>(), newError(format("listen tcp %s: invalid port", where)));
  }

  auto state = std::make_shared<detail::ListenerState>(io);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  state->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  if (address.is_v6()) {
    state->acceptor.set_option(asio::ip::v6_only(true), ec);
    if (ec) return fail("setsockopt");
  }
  if (sys::reuseListenerAddress()) {
    state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return fail("setsockopt");
  }
  state->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  state->port = state->acceptor.local_endpoint(ec).port();
  state->address = hostPort(address, state->port);
  return {std::make_unique<Listener>(std::move(state)), Error()};
}

HttpServer::HttpServer(IoThreads& io, Handler handler, HttpServerOptions options)
    : state_(std::make_shared<detail::ServerState>(io, std::move(handler), options)) {}

HttpServer::~HttpServer() { shutdown(); }

void HttpServer::serve(Listener& listener, std::function<void(Error)> ended) {
  {
    MutexLock lock(state_->mu);
    if (state_->closed) {
      ended(newError("http: Server closed"));
      return;
    }
    state_->listeners.push_back(listener.state());
    ++state_->acceptLoops;
  }
  asio::co_spawn(listener.state()->acceptor.get_executor(),
                 detail::acceptLoop(state_, listener.state(), std::move(ended)), asio::detached);
}

void HttpServer::shutdown() {
  std::vector<std::shared_ptr<detail::Session>> sessions;
  {
    MutexLock lock(state_->mu);
    state_->closed = true;
    for (auto& weak : state_->listeners) {
      if (auto listener = weak.lock()) detail::closeListener(listener);
    }
    state_->listeners.clear();
    for (auto& [ptr, weak] : state_->sessions) {
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    }
  }
  for (auto& session : sessions) session->closeFromOutside();
  sessions.clear();
  MutexLock lock(state_->mu);
  while (!state_->sessions.empty() || state_->acceptLoops > 0) state_->idle.wait(lock);
}

}  // namespace pw
