// Bytes sent from where the kernel holds them: the stream a reader gets, a
// socket that fills up, and a reader that goes away.
#include "platform/sendable_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

namespace pw {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair of loopback TCP sockets with small buffers, so that a
// large send fills them; the sending one non-blocking.
struct SocketPair {
  SocketPair() : sender(io), receiver(io) {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    receiver.open(tcp::v4());
    receiver.set_option(asio::socket_base::receive_buffer_size(16 << 10));
    receiver.connect(acceptor.local_endpoint());
    acceptor.accept(sender);
    sender.set_option(asio::socket_base::send_buffer_size(16 << 10));
    sender.native_non_blocking(true);
  }
  intptr_t handle() { return static_cast<intptr_t>(sender.native_handle()); }

  asio::io_context io;
  tcp::socket sender;
  tcp::socket receiver;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST(SendableBytesTest, HeadAndBytesArriveAsOneStreamHoweverOftenTheSocketFills) {
  const std::string body = pattern(3 << 20);  // more than a socket buffer holds
  auto sendable = SendableBytes::copyOf(body);
  if (!sendable) GTEST_SKIP() << "this platform writes such bytes itself";
  ASSERT_EQ(sendable->size(), body.size());
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n";

  SocketPair pair;
  std::string got;
  std::thread reader([&] {
    got.resize(head.size() + body.size());
    boost::system::error_code ec;
    asio::read(pair.receiver, asio::buffer(got), ec);
  });
  size_t sent = 0;
  int fills = 0;
  std::error_code failed;
  for (int attempts = 0; sent < head.size() + body.size() && attempts < 100000; ++attempts) {
    SendableBytes::Progress p = sendable->sendWithHead(pair.handle(), head, sent);
    EXPECT_GE(p.sent, sent);
    sent = p.sent;
    if (p.error) {
      failed = p.error;
      break;
    }
    if (p.wouldBlock) {
      ++fills;
      pair.sender.wait(tcp::socket::wait_write);
    }
  }
  if (failed) pair.sender.close();  // the reader ends with what it got
  reader.join();
  EXPECT_FALSE(failed) << failed.message();
  EXPECT_EQ(sent, head.size() + body.size());
  EXPECT_GT(fills, 0) << "the socket never filled: the test proves less than it says";
  EXPECT_TRUE(got == head + body);
}

TEST(SendableBytesTest, AReaderThatWentAwayGivesAnError) {
  auto sendable = SendableBytes::copyOf(pattern(1 << 20));
  if (!sendable) GTEST_SKIP() << "this platform writes such bytes itself";
  SocketPair pair;
  pair.receiver.close();
  // The first sends may still be taken; then the reset is reported, and the
  // process lives on (no SIGPIPE).
  SendableBytes::Progress p;
  for (int i = 0; i < 1000 && !p.error; ++i) {
    p = sendable->sendWithHead(pair.handle(), "head", p.sent);
    if (p.wouldBlock) pair.sender.wait(tcp::socket::wait_write);
  }
  EXPECT_TRUE(p.error);
}

}  // namespace
}  // namespace pw
