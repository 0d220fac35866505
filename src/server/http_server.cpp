#include "server/http_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "platform/system.h"
#include "server/request_framing.h"

namespace pw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Go's MaxHeaderBytes default.
constexpr size_t kMaxHeaderBytes = 1 << 20;
// A request body up to this size is read and dropped so that the connection
// can be kept; a larger one closes the connection (Go: 256 KiB).
constexpr uint64_t kMaxDiscardedBody = 256 << 10;
// Bytes of following requests read ahead while a handler runs; reading stops
// there, so a client cannot make the server buffer without bound.
constexpr size_t kMaxReadAhead = 1 << 20;
// After the reply of a connection that closes, incoming bytes are drained
// this long so that the close does not reset the reply away.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How much one read for an idle connection's next request takes at a time.
constexpr size_t kIdleReadSize = 4096;

// The I/O threads shared by every listener and connection of the process.
// Handlers never run on them; they only move bytes. Made once and never
// freed: connections of a process that ends without an orderly shutdown
// still use it.
struct NetThreads {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
};

asio::io_context& netContext() {
  static NetThreads* const net = [] {
    auto* n = new NetThreads;
    unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < count; ++i) {
      std::thread([n] {
        for (;;) {
          try {
            n->io.run();
            return;
          } catch (...) {
            // A completion handler failed; keep the thread serving the others.
          }
        }
      }).detach();
    }
    return n;
  }();
  return net->io;
}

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

// Fills path, rawQuery and (for an absolute target) host from the request
// target, as Go's url.ParseRequestURI reads it. False for a target that is
// neither a path nor an absolute URL, or that holds a malformed escape.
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

// "Mon, 02 Jan 2006 15:04:05 GMT" for now.
std::string httpDate() {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd(day);
  hh_mm_ss hms(now - day);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return text;
}

std::string statusText(int status) {
  std::string_view text = http::obsolete_reason(static_cast<http::status>(status));
  if (text == "<unknown-status>") return format("status code %d", status);
  return std::string(text);
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Header values go out on one line: a CR or LF becomes a space.
std::string oneLine(std::string_view s) {
  std::string out(s);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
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

}  // namespace

namespace detail {

struct ListenerState {
  explicit ListenerState(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand), backoff(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;  // pause after a temporary accept failure
  std::string address;
  int port = 0;
};

class Connection;

struct ServerState {
  Handler handler;
  HttpServerOptions options;

  std::mutex mu;
  std::condition_variable idle;
  bool closed = false;
  int runningHandlers = 0;
  std::vector<std::weak_ptr<ListenerState>> listeners;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
};

// One accepted connection: reads requests in turn, runs each one's handler on
// a thread of its own and writes the replies in order. All members are used
// on the socket's strand only, except `request`, which the handler thread
// reads while no strand code touches it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerState> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {}

  ~Connection() {
    std::lock_guard lock(server_->mu);
    server_->connections.erase(this);
  }

  void start() {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    readRequest();
  }

  // Closes the connection from any thread.
  void closeFromOutside() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  void readRequest() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);  // enforced by DiscardBody after the header
    request_ = Request();
    bodyDone_ = false;
    bodyTooLarge_ = false;
    stream_.expires_after(server_->options.readHeaderTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    stream_.expires_never();
    if (ec == http::error::header_limit) return replyRawAndClose("431 Request Header Fields Too Large", "");
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::eof || ec == asio::error::connection_reset) {
      return closeNow();
    }
    if (ec) return replyRawAndClose("400 Bad Request", "");

    auto& msg = parser_->get();
    request_.method = std::string(msg.method_string());
    request_.target = std::string(msg.target());
    for (const auto& field : msg) request_.headers.add(field.name_string(), field.value());
    keepAlive_ = msg.keep_alive();
    http10_ = msg.version() == 10;

    if (msg.version() / 10 != 1) return replyRawAndClose("505 HTTP Version Not Supported", "unsupported protocol version");
    if (request_.target == "*") return replyStarAndClose();
    if (!parseTarget(request_)) return replyRawAndClose("400 Bad Request", "malformed request target");
    int hosts = static_cast<int>(std::count_if(msg.begin(), msg.end(), [](const auto& f) {
      return beast::iequals(f.name_string(), "host");
    }));
    if (hosts > 1) return replyRawAndClose("400 Bad Request", "too many Host headers");
    if (hosts == 0 && !http10_) return replyRawAndClose("400 Bad Request", "missing required Host header");
    std::string hostHeader = request_.headers.get("Host");
    if (!validHostHeader(hostHeader)) return replyRawAndClose("400 Bad Request", "malformed Host header");
    if (request_.host.empty()) request_.host = hostHeader;
    if (std::string why = requestFramingRefusal(request_.headers); !why.empty()) {
      return replyRawAndClose("400 Bad Request", why);
    }

    // A client waiting for "100 Continue" gets none: handlers do not read
    // bodies, so the body is never asked for and the connection ends after.
    bool expectContinue = headerHasToken(request_.headers.get("Expect"), "100-continue");
    bodyDone_ = parser_->is_done();
    if (!bodyDone_ && expectContinue) keepAlive_ = false;
    backgroundAllowed_ = bodyDone_ || !expectContinue;

    requestContext_.emplace(withCancel(Context::background()));
    request_.ctx = requestContext_->ctx();
    startHandler();
  }

  void startHandler() {
    {
      std::lock_guard lock(server_->mu);
      if (server_->closed) {
        requestContext_.reset();
        return closeNow();
      }
      ++server_->runningHandlers;
    }
    handlerRunning_ = true;
    try {
      std::thread([self = shared_from_this()] { self->runHandler(); }).detach();
    } catch (const std::system_error&) {
      handlerRunning_ = false;
      handlerEnded();
      return closeNow();
    }
    backgroundRead();
  }

  // On the handler's own thread.
  void runHandler() {
    auto response = std::make_shared<Response>();
    bool failed = false;
    try {
      server_->handler(request_, *response);
    } catch (...) {
      failed = true;  // as a panicking Go handler: the connection is dropped
    }
    asio::post(stream_.get_executor(), [self = shared_from_this(), response, failed] {
      self->onHandlerDone(response, failed);
    });
    handlerEnded();
  }

  void handlerEnded() {
    std::lock_guard lock(server_->mu);
    --server_->runningHandlers;
    server_->idle.notify_all();
  }

  // While the handler runs: drop a small body, then watch the connection so
  // that the request's context ends when the client goes away. Bytes of a
  // following request are kept in the buffer.
  void backgroundRead() {
    if (!handlerRunning_ || closed_ || peerGone_ || !backgroundAllowed_) return;
    auto self = shared_from_this();
    if (!bodyDone_) {
      if (bodyTooLarge_) return;
      readPending_ = true;
      http::async_read_some(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) {
        self->readPending_ = false;
        if (ec == http::error::body_limit) {
          self->bodyTooLarge_ = true;
        } else if (ec && ec != asio::error::operation_aborted) {
          // A body that cannot be read to its end has no request after it.
          self->keepAlive_ = false;
          self->clientGone();
        } else if (!ec && self->parser_->is_done()) {
          self->bodyDone_ = true;
        }
        self->afterBackgroundRead();
      });
      return;
    }
    if (buffer_.size() >= kMaxReadAhead) return;
    readPending_ = true;
    stream_.socket().async_read_some(buffer_.prepare(64 << 10), [self](beast::error_code ec, size_t n) {
      self->readPending_ = false;
      self->buffer_.commit(n);
      if (ec && ec != asio::error::operation_aborted) {
        // Go's rule: an end of stream means the client has gone only when no
        // following request is waiting; a reset always does.
        if (ec != asio::error::eof || self->buffer_.size() == 0) self->clientGone();
        self->peerGone_ = true;
      }
      self->afterBackgroundRead();
    });
  }

  void afterBackgroundRead() {
    if (handlerRunning_) return backgroundRead();
    if (pendingResponse_) writeResponse();
  }

  void clientGone() {
    peerGone_ = true;
    if (requestContext_) requestContext_->cancel();
  }

  void onHandlerDone(std::shared_ptr<Response> response, bool failed) {
    handlerRunning_ = false;
    if (failed || closed_) {
      requestContext_.reset();
      return closeNow();
    }
    pendingResponse_ = std::move(response);
    if (readPending_) {
      // The completion of the background read goes on to writeResponse().
      beast::error_code ec;
      stream_.socket().cancel(ec);
      return;
    }
    writeResponse();
  }

  void writeResponse() {
    std::shared_ptr<Response> response = std::move(pendingResponse_);
    pendingResponse_.reset();
    if (closed_) return;

    int status = response->status;
    if (status < 100 || status > 999) status = 500;
    const std::string* body = response->sharedBody ? response->sharedBody.get() : &response->body;
    bool head = request_.method == "HEAD";

    // A body still arriving is dropped after the reply when it is small;
    // otherwise the connection ends with this reply.
    if (!bodyDone_) {
      auto remaining = parser_->content_length_remaining();
      uint64_t read = parser_->get().body().size;
      if (bodyTooLarge_ || !backgroundAllowed_ || (remaining && read + *remaining > kMaxDiscardedBody)) {
        keepAlive_ = false;
      }
    }
    if (headerHasToken(response->headers.get("Connection"), "close")) keepAlive_ = false;
    if (peerGone_ && buffer_.size() == 0) keepAlive_ = false;

    std::string header = format("HTTP/1.1 %d %s\r\n", status, statusText(status));
    for (const auto& [name, value] : response->headers.fields()) {
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
          beast::iequals(name, "Connection")) {
        continue;
      }
      header += oneLine(name) + ": " + oneLine(value) + "\r\n";
    }
    if (bodyAllowed(status)) {
      // A HEAD reply may announce the length of a body it does not carry.
      std::string length = std::to_string(body->size());
      if (head && body->empty() && response->headers.has("Content-Length")) {
        length = oneLine(response->headers.get("Content-Length"));
      }
      header += "Content-Length: " + length + "\r\n";
    }
    if (!response->headers.has("Date")) header += "Date: " + httpDate() + "\r\n";
    if (!keepAlive_) {
      header += "Connection: close\r\n";
    } else if (http10_) {
      header += "Connection: keep-alive\r\n";
    }
    header += "\r\n";

    auto headerText = std::make_shared<std::string>(std::move(header));
    std::vector<asio::const_buffer> buffers{asio::buffer(*headerText)};
    if (!head && bodyAllowed(status) && !body->empty()) buffers.push_back(asio::buffer(*body));
    asio::async_write(stream_.socket(), buffers,
                      [self = shared_from_this(), headerText, response](beast::error_code ec, size_t) {
                        self->onWritten(ec);
                      });
  }

  void onWritten(beast::error_code ec) {
    requestContext_.reset();  // the request is done: its context ends
    if (ec) return closeNow();
    if (!keepAlive_) return lingerAndClose();
    if (!bodyDone_) return discardBody();
    awaitNextRequest();
  }

  // An idle keep-alive connection may stay open without limit; the header
  // time limit starts when the next request's first bytes arrive.
  void awaitNextRequest() {
    if (closed_) return;
    if (buffer_.size() > 0) return readRequest();
    stream_.expires_never();
    stream_.async_read_some(buffer_.prepare(kIdleReadSize), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->closeNow();
      self->buffer_.commit(n);
      self->readRequest();
    });
  }

  // Reads the rest of a small body before the next request.
  void discardBody() {
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == http::error::body_limit) return self->lingerAndClose();
      if (ec) return self->closeNow();
      if (self->parser_->is_done()) {
        self->bodyDone_ = true;
        return self->awaitNextRequest();
      }
      self->discardBody();
    });
  }

  void replyStarAndClose() {
    keepAlive_ = false;
    std::string text = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nDate: " + httpDate() +
                       "\r\nConnection: close\r\n\r\n";
    writeRawAndClose(std::move(text));
  }

  // Go's answer to a request it cannot read: a plain-text status, then close.
  void replyRawAndClose(std::string_view status, std::string_view why) {
    std::string body = std::string(status);
    if (!why.empty()) body += ": " + std::string(why);
    std::string text = format("HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s",
                              status, body);
    writeRawAndClose(std::move(text));
  }

  void writeRawAndClose(std::string text) {
    auto data = std::make_shared<std::string>(std::move(text));
    asio::async_write(stream_.socket(), asio::buffer(*data), [self = shared_from_this(), data](beast::error_code ec, size_t) {
      if (ec) return self->closeNow();
      self->lingerAndClose();
    });
  }

  // Ends the sending side, then drains what the client still sends for a
  // short while, so that unread bytes do not turn the close into a reset
  // that would destroy the reply before the client has read it.
  void lingerAndClose() {
    if (closed_) return;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    lingerUntil_ = std::chrono::steady_clock::now() + kLingerTime;
    drain();
  }

  void drain() {
    auto left = lingerUntil_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return closeNow();
    stream_.expires_after(left);
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(64 << 10), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->closeNow();
      self->drain();
    });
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
  std::optional<ScopedContext> requestContext_;
  std::shared_ptr<Response> pendingResponse_;
  std::chrono::steady_clock::time_point lingerUntil_;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool bodyDone_ = false;
  bool bodyTooLarge_ = false;
  bool backgroundAllowed_ = true;
  bool handlerRunning_ = false;
  bool readPending_ = false;
  bool peerGone_ = false;
  bool closed_ = false;
};

}  // namespace detail

namespace {

bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == boost::system::errc::too_many_files_open_in_system;
}

// Accepts connections until accepting fails for good; then sets `result`.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(std::shared_ptr<detail::ServerState> server, std::shared_ptr<detail::ListenerState> listener)
      : server_(std::move(server)), listener_(std::move(listener)) {}

  std::future<Error> result() { return result_.get_future(); }

  void start() {
    asio::post(listener_->strand, [self = shared_from_this()] { self->acceptNext(); });
  }

 private:
  void acceptNext() {
    listener_->acceptor.async_accept(asio::make_strand(netContext()),
                                     [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                                       self->onAccept(ec, std::move(socket));
                                     });
  }

  void onAccept(boost::system::error_code ec, tcp::socket socket) {
    if (ec && temporaryAcceptError(ec)) {
      // Go's accept back-off: 5 ms, doubling, at most 1 s.
      delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay_ * 2, std::chrono::milliseconds(1000));
      listener_->backoff.expires_after(delay_);
      listener_->backoff.async_wait([self = shared_from_this()](boost::system::error_code) { self->acceptNext(); });
      return;
    }
    if (ec) {
      std::string why = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor
                            ? "use of closed network connection"
                            : reason(ec);
      result_.set_value(newError(format("accept tcp %s: %s", listener_->address, why)));
      return;
    }
    delay_ = std::chrono::milliseconds(0);
    auto connection = std::make_shared<detail::Connection>(server_, std::move(socket));
    {
      std::lock_guard lock(server_->mu);
      if (server_->closed) return acceptNext();  // dropped with the socket
      server_->connections.emplace(connection.get(), connection);
    }
    connection->start();
    acceptNext();
  }

  std::shared_ptr<detail::ServerState> server_;
  std::shared_ptr<detail::ListenerState> listener_;
  std::promise<Error> result_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace

Listener::~Listener() { close(); }

std::string Listener::address() const { return state_->address; }

int Listener::port() const { return state_->port; }

void Listener::close() {
  asio::post(state_->strand, [state = state_] {
    boost::system::error_code ec;
    state->acceptor.close(ec);
    state->backoff.cancel();
  });
}

std::pair<std::unique_ptr<Listener>, Error> listenTcp(const std::string& host, int port) {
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

  auto state = std::make_shared<detail::ListenerState>(netContext());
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

HttpServer::HttpServer(Handler handler, HttpServerOptions options) : state_(std::make_shared<detail::ServerState>()) {
  state_->handler = std::move(handler);
  state_->options = options;
}

HttpServer::~HttpServer() { shutdown(); }

Error HttpServer::serve(Listener& listener) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return newError("http: Server closed");
    state_->listeners.push_back(listener.state());
  }
  auto loop = std::make_shared<AcceptLoop>(state_, listener.state());
  std::future<Error> result = loop->result();
  loop->start();
  return result.get();
}

void HttpServer::shutdown() {
  std::vector<std::shared_ptr<detail::Connection>> connections;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    for (auto& weak : state_->listeners) {
      if (auto listener = weak.lock()) {
        asio::post(listener->strand, [listener] {
          boost::system::error_code ec;
          listener->acceptor.close(ec);
          listener->backoff.cancel();
        });
      }
    }
    state_->listeners.clear();
    for (auto& [ptr, weak] : state_->connections) {
      if (auto connection = weak.lock()) connections.push_back(std::move(connection));
    }
  }
  for (auto& connection : connections) connection->closeFromOutside();
  connections.clear();
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->runningHandlers == 0; });
}

}  // namespace pw
