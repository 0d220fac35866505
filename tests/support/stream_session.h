#ifndef PW_TESTS_SUPPORT_STREAM_SESSION_H_
#define PW_TESTS_SUPPORT_STREAM_SESSION_H_

// The HTTP server's session driven over an in-memory stream: the test is the
// client, writes its bytes, runs the session on an io_context of its own
// thread and reads what the session sent back. No socket, no port and no
// other thread take part. Header-only, so that fuzz targets can use it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "server/http_session.h"
#include "server/session_host.h"
#include "support/http_reply.h"

namespace pw::test {

using InMemoryStream = boost::beast::test::stream;

// Runs `io` on this thread until `done()` holds (true) or `limit` has passed
// (false). `done()` is asked again after each wave of ready handlers.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (io.stopped()) io.restart();
    size_t ran = io.run_one_until(until);
    if (io.stopped()) io.restart();
    io.poll();
    if (ran == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  return done();
}

// Runs every handler of `io` that is ready, until none is: the session has
// done all it can without new bytes, a timer or another thread.
inline void runReady(boost::asio::io_context& io) {
  if (io.stopped()) io.restart();
  while (io.poll() > 0) {
    if (io.stopped()) io.restart();
  }
}

// One session on its own stream, started at once; the test is its client.
class StreamSession {
 public:
  StreamSession(boost::asio::io_context& io, std::shared_ptr<SessionHost> host)
      : client_(std::in_place, io), ended_(std::make_shared<bool>(false)) {
    // As the server's accept loop does: listed with the host, then run.
    InMemoryStream server(io);
    client_->connect(server);
    auto session = std::make_shared<Session<InMemoryStream>>(host, std::move(server));
    session_ = session;
    if (!host->adopt(session)) return;  // the host is closing: dropped
    boost::asio::co_spawn(io, session->run(session), [ended = ended_](std::exception_ptr) { *ended = true; });
  }
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // The client's bytes, as one write.
  void send(std::string_view bytes) {
    boost::system::error_code ec;
    if (client_) client_->write_some(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // The client ends its side: the session reads to the end of what was
  // sent, then sees the end of the stream. The client still reads.
  void endSending() {
    if (client_) client_->close();
  }
  // The client goes away: reading ends as above, writing fails.
  void leave() {
    received();
    client_.reset();
  }

  bool ended() const { return *ended_; }

  // Everything the session has sent so far.
  const std::string& received() {
    if (client_) {
      received_.append(client_->str());
      client_->clear();
    }
    return received_;
  }

  // The bytes of the client's that the session has read (0 once it ended).
  size_t bytesRead() const {
    auto session = session_.lock();
    return session ? session->stream().nread_bytes() : 0;
  }

 private:
  std::optional<InMemoryStream> client_;
  std::shared_ptr<bool> ended_;
  std::weak_ptr<Session<InMemoryStream>> session_;
  std::string received_;
};

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_STREAM_SESSION_H_
