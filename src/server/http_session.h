#ifndef PW_SERVER_HTTP_SESSION_H_
#define PW_SERVER_HTTP_SESSION_H_

// One HTTP/1.1 connection, served by one coroutine over a stream whose type
// the session does not fix: a TCP socket in the server, an in-memory stream
// (boost::beast::test::stream) in tests, which thus need no socket. The
// stream's executor must run one handler at a time (an I/O thread's
// io_context).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "base/context.h"
#include "base/error.h"
#include "platform/sendable_file.h"
#include "server/http_types.h"
#include "server/request_framing.h"
#include "server/request_parser.h"
#include "server/session_host.h"

namespace pw {

namespace detail {

// What is known of the request being answered, beyond its parser.
struct Exchange {
  bool http10 = false;
  // The request's own wish: HTTP/1.1 without "Connection: close", or
  // HTTP/1.0 with "Connection: keep-alive".
  bool wantsKeepAlive = true;
  // False while the client waits for a "100 Continue" that it never gets
  // (handlers do not read bodies): its body is then never asked for.
  bool mayReadBody = true;
  bool bodyTooLarge = false;  // over kMaxDiscardedBody
  bool bodyBroken = false;    // cut off or malformed: no request can follow
};

// Whether the connection takes another request after this reply: the one
// place that decides it. `requestsMayFollow`: the client has not ended its
// side, or bytes of a following request are already read.
bool keepsAlive(const Exchange& ex, const RequestParser& parser, const Headers& reply, bool requestsMayFollow);

// Why a request read cannot be answered: the status line's text ("400 Bad
// Request") and the reason after it in the reply's body ("" for none).
struct Refusal {
  std::string_view status;
  std::string why;
  // A target of "*": answered with an empty 400 of its own.
  bool asterisk = false;
};

// The refusal of bytes the parser could not read as a request header
// (`ec`), which begin with `unread`: 431 for a header over the limits, 505
// for a well-formed version other than HTTP/1, 400 for anything else.
Refusal parseRefusal(boost::system::error_code ec, std::string_view unread);

// The checks of a request whose header is complete; fills the request's
// path, query and host. None when it can be answered.
std::optional<Refusal> checkRequest(RequestParser& parser);

// The refusal's reply, ending with the connection's close.
std::string refusalText(const Refusal& refusal);

// The lines that close a reply's head: Date (unless the handler set one),
// Connection when it is to close (or to stay open for HTTP/1.0), and the
// blank line.
class ReplyTail {
 public:
  ReplyTail(const Headers& reply, bool keepAlive, bool http10);
  std::string_view text() const { return std::string_view(text_, size_); }

 private:
  char text_[96];
  size_t size_ = 0;
};

bool bodyAllowed(int status);

// The most a connection sends in one turn of its I/O thread; then the
// thread's other connections have theirs, so that a big answer, or a run of
// pipelined ones, cannot hold up the answers of its neighbours.
inline constexpr size_t kTurnBytes = 1 << 20;
// What a reply counts against the turn beyond its bytes: the work of reading
// and answering its request, so that a run of pipelined tiny answers also
// ends its turn.
inline constexpr size_t kReplyTurnCost = 4 << 10;

// How far one write got: bytes written, and whether it had to wait for room
// first (other connections had their turn meanwhile).
struct WriteStep {
  boost::system::error_code ec;
  size_t written = 0;
  bool waited = false;
};

}  // namespace detail

// How a session uses its stream, beyond reading. This default serves any
// stream with close(), an in-memory one of a test: a close ends both
// directions, a write is one write_some, and a file body is read with
// positional reads on the session's thread (blocking, which a test's stream
// can afford) and written by the session in turns.
template <class Stream>
struct StreamOps {
  static constexpr bool kSendsFiles = false;
  static void start(Stream&) {}
  static void shutdownSend(Stream& s, boost::system::error_code& ec) {
    s.close();
    ec = {};
  }
  static void close(Stream& s) { s.close(); }
  template <class Buffers>
  static boost::asio::awaitable<detail::WriteStep> writeSome(Stream& s, const Buffers& buffers) {
    auto [ec, n] = co_await s.async_write_some(buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return detail::WriteStep{ec, n, false};
  }
};

// A TCP socket: no delay for small replies, a half close before the linger,
// writes of what the socket takes at once (waiting only when it takes
// nothing), and file bodies sent from the file itself, in turns.
template <>
struct StreamOps<boost::asio::ip::tcp::socket> {
  using Socket = boost::asio::ip::tcp::socket;
  static constexpr bool kSendsFiles = true;
  static void start(Socket& s);
  static void shutdownSend(Socket& s, boost::system::error_code& ec);
  static void close(Socket& s);
  template <class Buffers>
  static boost::asio::awaitable<detail::WriteStep> writeSome(Socket& s, const Buffers& buffers) {
    detail::WriteStep step;
    if (!s.non_blocking()) {
      // Never a write that could hold the thread: through the reactor.
      auto [ec, n] = co_await s.async_write_some(buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return detail::WriteStep{ec, n, false};
    }
    for (;;) {
      step.written = s.write_some(buffers, step.ec);
      if (step.ec != boost::asio::error::would_block) co_return step;
      step.waited = true;
      auto [waitErr] = co_await s.async_wait(Socket::wait_write, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (waitErr) {
        step.ec = waitErr;
        co_return step;
      }
    }
  }
  static boost::asio::awaitable<Error> sendFile(Socket& s, const SendableFile& file, std::string_view head);
};

// One connection: read a request, answer it, write the reply, repeat while
// the connection is kept alive. The loop's state lives in its locals: the
// request's parser (which holds the request), the exchange's facts and the
// request's context. What outlives one request is the session's: the
// stream, the bytes read and not yet parsed, the one read that may be under
// way, and the time limit of the step that has one.
//
// While a handler's task runs, the session reads on: a small body is
// dropped, bytes of following requests are kept (at most kMaxReadAhead on
// this connection and what the host's budget grants over all of them), and
// the client's going away ends the request's context. Such a read may still
// be under way when the task ends; it is then the next read of the loop.
//
// Every member is used on the stream's executor only, but closeFromOutside().
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<SessionHost> host, Stream stream)
      : host_(std::move(host)), stream_(std::move(stream)), wake_(stream_.get_executor()),
        timer_(stream_.get_executor()) {
    wake_.expires_at(Clock::time_point::max());
  }
  ~Session() override {
    host_->readAhead.give(charged_);
    host_->forget(this);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the connection to its end; `self` keeps the session alive.
  boost::asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<Session> self) {
    Ops::start(stream_);
    // The first request's time limit runs from the connection's start.
    setDeadline(Clock::now() + host_->options.readHeaderTimeout);
    for (bool first = true; !closed_; first = false) {
      if (!first) {
        bool started = co_await awaitRequestStart();
        if (!started) break;
        setDeadline(Clock::now() + host_->options.readHeaderTimeout);
      }
      RequestParser parser;
      HeaderRead read = co_await readHeader(parser);
      clearDeadline();
      if (read.gone) break;
      if (read.refusal) {
        co_await writeAndClose(detail::refusalText(*read.refusal));
        break;
      }
      bool more = co_await answer(parser);
      if (!more) break;
    }
    closeNow();
  }

  // The stream, for a test to look at.
  const Stream& stream() const { return stream_; }

  void closeFromOutside() override {
    boost::asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->closeNow(); });
  }

 private:
  using Ops = StreamOps<Stream>;
  using error_code = boost::system::error_code;
  static constexpr auto kAwaitResult = boost::asio::as_tuple(boost::asio::use_awaitable);

  // An idle connection waits for its next request with a buffer this small
  // (a request's first bytes; the header read takes the rest), so that many
  // idle connections hold little memory. A read that only watches for the
  // client going away is as small.
  static constexpr size_t kIdleReadSize = 512;
  // The most one read takes while a header is read or a body dropped.
  static constexpr size_t kReadSize = 64 << 10;
  // Bytes of a body dropped by one read while a handler's task runs.
  static constexpr size_t kBodyReadSize = 16 << 10;
  // Bytes of following requests read ahead on this connection while a
  // handler's task runs, at most; reading stops there.
  static constexpr size_t kMaxReadAhead = 1 << 20;
  // After the reply of a connection that closes, incoming bytes are drained
  // this long so that the close does not reset the reply away.
  static constexpr auto kLingerTime = std::chrono::milliseconds(500);

  struct HeaderRead {
    bool gone = false;  // the client went away or took too long: no reply
    std::optional<detail::Refusal> refusal;
  };

  // Waits for the next request's first bytes, without a time limit.
  boost::asio::awaitable<bool> awaitRequestStart() {
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleReadSize) buffer_.shrink_to_fit();
    while (buffer_.size() == 0) {
      error_code ec = co_await readMore(kIdleReadSize);
      if (ec) co_return false;
    }
    co_return true;
  }

  // Reads a request's header (a parse of its bytes; nothing of the body)
  // and checks it.
  boost::asio::awaitable<HeaderRead> readHeader(RequestParser& parser) {
    for (;;) {
      if (buffer_.size() > 0) {
        error_code ec;
        buffer_.consume(parser.put(buffer_.data(), ec));
        if (parser.is_header_done()) co_return HeaderRead{false, detail::checkRequest(parser)};
        if (ec && ec != boost::beast::http::error::need_more) {
          co_return HeaderRead{false, detail::parseRefusal(ec, bufferText())};
        }
      }
      const bool begun = buffer_.size() > 0 || parser.got_some();
      error_code ec = co_await readMore(boost::beast::read_size(buffer_, kReadSize));
      if (!ec) continue;
      // A request cut off by the client's end of stream is refused; a client
      // that sent nothing more, reset the connection or took too long is not
      // answered.
      if (ec == boost::asio::error::eof && begun && !timedOut_ && !closed_) {
        co_return HeaderRead{false, detail::Refusal{"400 Bad Request", ""}};
      }
      co_return HeaderRead{true, std::nullopt};
    }
  }

  // Answers the request read, and drops the rest of its body when the
  // connection is kept; false when the connection ends here.
  boost::asio::awaitable<bool> answer(RequestParser& parser) {
    Request& request = parser.request();
    detail::Exchange ex;
    ex.http10 = parser.version() == 10;
    ex.wantsKeepAlive = parser.keep_alive();
    // A client waiting for "100 Continue" gets none: its body is never
    // asked for, and the connection ends after the reply.
    if (!parser.is_done() && headerListHas(request.headers.get("Expect"), "100-continue")) {
      ex.mayReadBody = false;
      ex.wantsKeepAlive = false;
    }
    ScopedContext ctx = withCancel(Context::background());
    request.ctx = ctx.ctx();
    if (ex.mayReadBody && !dropBody(parser, ex)) ctx.cancel();

    if (host_->closing()) co_return false;
    Response response;
    bool handled = co_await handle(request, response, parser, ex, ctx);
    if (!handled || closed_) co_return false;
    const bool keepAlive = detail::keepsAlive(ex, parser, response.headers, !readEnd_ || buffer_.size() > 0);
    bool written = co_await writeResponse(request, response, keepAlive, ex.http10);
    ctx.cancel();  // the request is done: its context ends
    if (!written) co_return false;
    if (!keepAlive) {
      co_await lingerAndClose();
      co_return false;
    }
    co_return co_await dropRestOfBody(parser, ex);
  }

  // Runs the handler and, when it hands back a task, awaits that while the
  // connection is watched. False when the connection is to be dropped
  // without a reply: the handler failed (its client learns nothing from a
  // half-made reply).
  boost::asio::awaitable<bool> handle(const Request& request, Response& w, RequestParser& parser,
                                      detail::Exchange& ex, const ScopedContext& ctx) {
    Handler::Later later;
    try {
      later = host_->handler(request, w);
    } catch (...) {
      co_return false;
    }
    if (!later) co_return true;
    bool ended = false;
    bool failed = false;
    boost::asio::co_spawn(stream_.get_executor(), std::move(*later), [&](std::exception_ptr e) {
      failed = static_cast<bool>(e);
      ended = true;
      wake_.cancel();
    });
    while (!ended) {
      startWatchRead(parser, ex);
      std::ignore = co_await wake_.async_wait(kAwaitResult);
      takeWatchRead(parser, ex, ctx);
      if (closed_) ctx.cancel();
    }
    co_return !failed;
  }

  // While a handler's task runs: starts the connection's next read, unless
  // one is under way or nothing is to be read.
  void startWatchRead(const RequestParser& parser, const detail::Exchange& ex) {
    if (closed_ || readEnd_ || watch_.pending || watch_.finished) return;
    size_t size = 0;
    size_t granted = 0;
    if (!parser.is_done()) {
      if (ex.bodyTooLarge || ex.bodyBroken || !ex.mayReadBody) return;
      size = kBodyReadSize;  // dropped as it arrives
    } else if (buffer_.size() == 0) {
      size = kIdleReadSize;  // only to see the client go away
    } else {
      // A following request: read ahead within this connection's limit and
      // what the budget of all connections grants.
      if (buffer_.size() >= kMaxReadAhead) return;
      size_t want = std::min(kReadSize, kMaxReadAhead - buffer_.size());
      granted = host_->readAhead.take(std::min<size_t>(want, 4 << 10), want);
      if (granted == 0) return;
      size = granted;
    }
    watch_.pending = true;
    watch_.granted = granted;
    watch_.into.reset(new char[size]);
    stream_.async_read_some(boost::asio::buffer(watch_.into.get(), size),
                            [self = this->shared_from_this()](error_code ec, size_t n) { self->watchReadDone(ec, n); });
  }

  void watchReadDone(error_code ec, size_t n) {
    buffer_.commit(boost::asio::buffer_copy(buffer_.prepare(n), boost::asio::buffer(watch_.into.get(), n)));
    watch_.into.reset();
    if (watch_.granted > 0) {
      charged_ += n;
      host_->readAhead.give(watch_.granted - n);
      watch_.granted = 0;
    }
    if (ec) readEnd_ = ec;
    watch_.pending = false;
    watch_.finished = true;
    wake_.cancel();
  }

  // Takes in what the last watching read brought: body bytes are dropped,
  // and a client gone ends the request's context.
  void takeWatchRead(RequestParser& parser, detail::Exchange& ex, const ScopedContext& ctx) {
    if (!watch_.finished) return;
    watch_.finished = false;
    if (!parser.is_done() && ex.mayReadBody && !dropBody(parser, ex)) ctx.cancel();
    if (!readEnd_) return;
    if (!parser.is_done()) {
      // A body that cannot be read to its end has no request after it.
      ex.bodyBroken = true;
      ctx.cancel();
    } else if (readEnd_ != boost::asio::error::eof || buffer_.size() == 0) {
      // An end of stream means the client has gone only when no following
      // request is waiting; a reset always does.
      ctx.cancel();
    }
  }

  // Drops what has arrived of the request's body. False when it turns out
  // broken: no request can follow.
  bool dropBody(RequestParser& parser, detail::Exchange& ex) {
    parser.eager(true);  // all of the body that has arrived, not one piece
    while (!parser.is_done() && !ex.bodyTooLarge && buffer_.size() > 0) {
      error_code ec;
      size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == boost::beast::http::error::body_limit) {
        ex.bodyTooLarge = true;
      } else if (ec == boost::beast::http::error::need_more) {
        break;
      } else if (ec) {
        ex.bodyBroken = true;
        return false;
      } else if (used == 0) {
        break;
      }
    }
    settleCharge();
    return true;
  }

  // Reads the rest of a small body before the next request.
  boost::asio::awaitable<bool> dropRestOfBody(RequestParser& parser, detail::Exchange& ex) {
    for (;;) {
      if (!dropBody(parser, ex)) break;
      if (ex.bodyTooLarge) {
        co_await lingerAndClose();
        co_return false;
      }
      if (parser.is_done()) co_return true;
      error_code ec = co_await readMore(boost::beast::read_size(buffer_, kReadSize));
      if (ec) break;
    }
    closeNow();
    co_return false;
  }

  // Writes the reply, head and body in one gathered write, or head and file
  // from the file itself. False when the connection is gone.
  boost::asio::awaitable<bool> writeResponse(const Request& request, const Response& w, bool keepAlive,
                                             bool http10) {
    if (closed_) co_return false;
    const int status = w.status < 100 || w.status > 999 ? 500 : w.status;
    const bool head = request.method == "HEAD";
    const std::string& bytes = w.sharedBody ? *w.sharedBody : w.body;
    const uint64_t size = w.fileBody ? w.fileBody->size() : bytes.size();

    std::string made;
    const std::string* fields = w.readyHead.get();
    if (!fields || status != w.status) {
      // A HEAD reply may announce the length of a body it does not carry.
      std::string length = std::to_string(size);
      if (head && !w.fileBody && bytes.empty() && w.headers.has("Content-Length")) {
        length = w.headers.get("Content-Length");
      }
      made = responseHead(status, w.headers, length);
      fields = &made;
    }
    const detail::ReplyTail tail(w.headers, keepAlive, http10);

    const bool withBody = !head && detail::bodyAllowed(status) && size > 0;
    turn_ += detail::kReplyTurnCost;
    bool sent = false;
    if (withBody && w.fileBody) {
      const std::string whole = *fields + std::string(tail.text());
      sent = co_await sendFile(*w.fileBody, whole);
    } else {
      std::array<boost::asio::const_buffer, 3> buffers{boost::asio::buffer(*fields), boost::asio::buffer(tail.text()),
                                                       boost::asio::const_buffer()};
      if (withBody) buffers[2] = boost::asio::buffer(bytes);
      sent = !co_await writeInTurns(buffers);
    }
    if (!sent) closeNow();
    co_return sent;
  }

  // Writes all of `buffers`, at most what is left of this connection's turn
  // at a time; when the turn is used up, the thread's other handlers run
  // before the next piece.
  template <class Buffers>
  boost::asio::awaitable<error_code> writeInTurns(const Buffers& buffers) {
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    while (boost::beast::buffer_bytes(rest) > 0) {
      if (turn_ >= detail::kTurnBytes) co_await endTurn();
      detail::WriteStep step = co_await Ops::writeSome(stream_, boost::beast::buffers_prefix(detail::kTurnBytes - turn_, rest));
      if (step.ec) co_return step.ec;
      // A write that waited for room has let the others run.
      if (step.waited) turn_ = 0;
      turn_ += step.written;
      rest.consume(step.written);
    }
    co_return error_code();
  }

  boost::asio::awaitable<void> endTurn() {
    co_await boost::asio::post(stream_.get_executor(), boost::asio::use_awaitable);
    turn_ = 0;
  }

  // Sends `head` and then the whole file; false when the connection is of
  // no further use. A socket sends from the file itself, in turns of its
  // own; another stream gets the file's bytes read here, in turns.
  boost::asio::awaitable<bool> sendFile(const SendableFile& file, std::string_view head) {
    if constexpr (Ops::kSendsFiles) {
      Error err = co_await Ops::sendFile(stream_, file, head);
      turn_ = detail::kTurnBytes;  // the file's last turn may be full
      co_return !err;
    } else {
      if (co_await writeInTurns(boost::asio::buffer(head))) co_return false;
      std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(file.size(), 64 << 10)));
      for (uint64_t offset = 0; offset < file.size();) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), file.size() - offset));
        auto [got, err] = file.readAt(offset, piece.data(), want);
        if (err || got == 0) co_return false;  // the file was cut short
        if (co_await writeInTurns(boost::asio::buffer(piece.data(), got))) co_return false;
        offset += got;
      }
      co_return true;
    }
  }

  boost::asio::awaitable<void> writeAndClose(std::string text) {
    error_code ec = co_await writeInTurns(boost::asio::buffer(text));
    if (ec) {
      closeNow();
      co_return;
    }
    co_await lingerAndClose();
  }

  // Ends the sending side, then drains what the client still sends for a
  // short while, so that unread bytes do not turn the close into a reset
  // that would destroy the reply before the client has read it.
  boost::asio::awaitable<void> lingerAndClose() {
    if (closed_) co_return;
    error_code ec;
    Ops::shutdownSend(stream_, ec);
    if (ec) {
      closeNow();
      co_return;
    }
    setDeadline(Clock::now() + kLingerTime);
    while (!closed_) {
      buffer_.clear();
      error_code readErr = co_await readMore(kReadSize);
      if (readErr) break;
    }
    closeNow();
  }

  // Reads more bytes into `buffer_`: the end of the read under way, when
  // one is, else a read of up to `size` bytes. Once reading has failed (the
  // client ended its side, reset, or the stream was closed), every later
  // call gives that error at once.
  boost::asio::awaitable<error_code> readMore(size_t size) {
    if (watch_.pending || watch_.finished) {
      while (watch_.pending) std::ignore = co_await wake_.async_wait(kAwaitResult);
      watch_.finished = false;
      co_return readEnd_;
    }
    if (readEnd_) co_return readEnd_;
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(size), kAwaitResult);
    buffer_.commit(n);
    if (ec) readEnd_ = ec;
    co_return ec;
  }

  std::string_view bufferText() const {
    return std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  }

  // Gives back the budget of read-ahead bytes that have been parsed.
  void settleCharge() {
    if (charged_ <= buffer_.size()) return;
    host_->readAhead.give(charged_ - buffer_.size());
    charged_ = buffer_.size();
  }

  // The time limit of the step under way: the stream is closed when it
  // passes. One timer serves all limits and is set again only when a limit
  // comes before the time it is set for, so a request costs no timer call.
  void setDeadline(Clock::time_point at) {
    deadline_ = at;
    if (timerAt_ > at) armTimer(at);
  }
  void clearDeadline() { deadline_ = Clock::time_point::max(); }

  void armTimer(Clock::time_point at) {
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([weak = this->weak_from_this(), round = ++timerRound_](error_code ec) {
      auto self = weak.lock();
      if (!self || ec || round != self->timerRound_) return;
      self->timerAt_ = Clock::time_point::max();
      if (self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) {
        self->armTimer(self->deadline_);
        return;
      }
      self->timedOut_ = true;
      self->closeNow();
    });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    Ops::close(stream_);
    timer_.cancel();
    wake_.cancel();
  }

  const std::shared_ptr<SessionHost> host_;
  Stream stream_;
  // Bytes read and not yet parsed. Only a read of readMore() writes into
  // it while it is under way; a watching read has a buffer of its own, so
  // that this one may be parsed and shrunk meanwhile.
  boost::beast::flat_buffer buffer_;
  struct WatchRead {
    bool pending = false;   // under way
    bool finished = false;  // ended, and not yet taken in
    size_t granted = 0;     // of the host's read-ahead budget, for this read
    std::unique_ptr<char[]> into;
  } watch_;
  error_code readEnd_;  // why reading ended: no more bytes will come
  size_t charged_ = 0;  // bytes of `buffer_` held against the host's budget
  // Cancelled when the watching read or the handler's task ends.
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_ = Clock::time_point::max();
  uint64_t timerRound_ = 0;
  // Bytes written in this connection's turn of its thread (see kTurnBytes).
  size_t turn_ = 0;
  bool timedOut_ = false;
  bool closed_ = false;
};

}  // namespace pw

#endif  // PW_SERVER_HTTP_SESSION_H_
