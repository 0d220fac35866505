// Files sent from the file itself: the stream a reader gets, a reader that
// does not keep up (the sending thread stays free), one that goes away, and
// a file that others replace, remove or cut short while it is open.
#include "platform/sendable_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include "base/gate.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// An I/O thread of its own, as the server's, and a connected pair of
// loopback sockets on it with small buffers, so that a large send fills
// them many times.
class SendTest : public ::testing::Test {
 protected:
  SendTest() : sender_(io_), receiver_(io_) {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    receiver_.open(tcp::v4());
    receiver_.set_option(asio::socket_base::receive_buffer_size(16 << 10));
    receiver_.connect(acceptor.local_endpoint());
    acceptor.accept(sender_);
    sender_.set_option(asio::socket_base::send_buffer_size(16 << 10));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SendTest() override {
    work_.reset();
    boost::system::error_code ec;
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      sender_.close(ignored);
    });
    thread_.join();
    receiver_.close(ec);
  }

  std::shared_ptr<const SendableFile> openFile(const std::string& name, const std::string& contents) {
    std::string path = dir_.sub(name);
    test::writeAll(path, contents);
    auto [file, err] = SendableFile::open(path);
    EXPECT_FALSE(err) << err.text();
    return file;
  }

  // Starts sending on the I/O thread, in turns of `turn` bytes; the future
  // has the send's outcome.
  std::future<Error> startSend(std::shared_ptr<const SendableFile> file, std::string head,
                               size_t turn = 256 << 10) {
    auto done = std::make_shared<std::promise<Error>>();
    auto outcome = done->get_future();
    asio::co_spawn(
        io_,
        [this, file, head = std::move(head), turn]() -> asio::awaitable<Error> {
          co_return co_await file->sendTo(sender_, head, turn);
        },
        [done](std::exception_ptr e, Error err) {
          done->set_value(e ? newError("the send threw") : std::move(err));
        });
    return outcome;
  }

  // Reads exactly `n` bytes (or what comes before the connection ends).
  std::string receive(size_t n) {
    std::string got(n, '\0');
    boost::system::error_code ec;
    size_t read = asio::read(receiver_, asio::buffer(got), ec);
    got.resize(read);
    return got;
  }

  test::TempDir dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  tcp::socket sender_;
  tcp::socket receiver_;
  std::thread thread_;
};

TEST_F(SendTest, HeadAndWholeFileArriveAsOneStream) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: n\r\n\r\n";
  struct Case {
    size_t size;
    size_t turn;  // turns that end inside the head, at its end, and in the file
  };
  const Case cases[] = {{0, 256 << 10}, {1, 256 << 10}, {(3 << 20) + 17, 256 << 10}, {0, 5},
                        {5000, 7},      {5000, head.size()}, {(1 << 20) + 3, 4099}};
  for (const Case& c : cases) {
    const size_t size = c.size;
    SCOPED_TRACE(testing::Message() << size << " bytes, turns of " << c.turn);
    const std::string contents = pattern(size);
    auto file = openFile("f" + std::to_string(size), contents);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), size);
    auto sent = startSend(file, head, c.turn);
    std::string got = receive(head.size() + size);
    ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
    Error err = sent.get();
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(got.size(), head.size() + size);
    EXPECT_TRUE(got == head + contents);
  }
}

TEST_F(SendTest, AReaderThatDoesNotKeepUpHoldsNoThread) {
  const std::string contents = pattern(8 << 20);  // far more than the sockets hold
  auto file = openFile("big", contents);
  ASSERT_TRUE(file);
  auto sent = startSend(file, "head\n");
  // Nothing is read yet, so the send cannot end; the thread must still run
  // other work meanwhile.
  Gate ran;
  asio::post(io_, [&] { ran.open(); });
  ASSERT_TRUE(ran.waitFor(20s)) << "the sending thread was held";
  EXPECT_NE(sent.wait_for(0s), std::future_status::ready);
  std::string got = receive(5 + contents.size());
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  EXPECT_TRUE(got == "head\n" + contents);
}

TEST_F(SendTest, ASendLetsTheThreadsOtherWorkRunAfterEachTurn) {
  // All of it fits in the sockets at once, so only the turns can let other
  // work in before the send ends: the work posted behind the send's start
  // runs while the send is still under way.
  const std::string contents = pattern(4000);
  auto file = openFile("small", contents);
  ASSERT_TRUE(file);
  std::promise<bool> sendEndedFirst;
  std::future<Error> sent;
  asio::post(io_, [&] {
    sent = startSend(file, "head\n", 1000);
    asio::post(io_, [&] { sendEndedFirst.set_value(sent.wait_for(0s) == std::future_status::ready); });
  });
  auto other = sendEndedFirst.get_future();
  ASSERT_EQ(other.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(other.get());
  EXPECT_TRUE(receive(5 + contents.size()) == "head\n" + contents);
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(sent.get());
}

TEST_F(SendTest, AReaderThatGoesAwayEndsTheSendWithAnError) {
  auto file = openFile("big", pattern(8 << 20));
  ASSERT_TRUE(file);
  auto sent = startSend(file, "head\n");
  EXPECT_EQ(receive(100 << 10).size(), size_t{100 << 10});
  // Closed with bytes unread: the sender sees a reset, and the process
  // lives on (no signal for the broken pipe).
  receiver_.close();
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
}

TEST_F(SendTest, AFileCutShortEndsTheSendInsteadOfWaiting) {
  const std::string contents = pattern(1 << 20);
  auto file = openFile("cut", contents);
  ASSERT_TRUE(file);
  std::filesystem::resize_file(file->path(), 1000);
  auto sent = startSend(file, "head\n");
  // What is left fits in the sockets: the send ends without a reader.
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  Error err = sent.get();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("shorter than when it was opened"), std::string::npos) << err.text();
  EXPECT_EQ(receive(1005), "head\n" + contents.substr(0, 1000));
}

TEST(SendableFileTest, ReadAtReadsAnyRangeAndStopsAtTheEnd) {
  test::TempDir dir;
  const std::string contents = pattern(100000);
  test::writeAll(dir.sub("f"), contents);
  auto [file, err] = SendableFile::open(dir.sub("f"));
  ASSERT_FALSE(err) << err.text();
  struct Case {
    uint64_t offset;
    size_t n;
    size_t want;
  };
  const Case cases[] = {{0, 10, 10}, {99990, 10, 10}, {99995, 10, 5}, {100000, 10, 0}, {500000, 10, 0},
                        {1, 99999, 99999}, {0, 0, 0}};
  for (const Case& c : cases) {
    std::string out(c.n, '\0');
    auto [got, readErr] = file->readAt(c.offset, out.data(), c.n);
    EXPECT_FALSE(readErr) << readErr.text();
    ASSERT_EQ(got, c.want) << c.offset << "+" << c.n;
    EXPECT_EQ(out.substr(0, got), contents.substr(std::min<size_t>(c.offset, contents.size()), got));
  }
}

TEST(SendableFileTest, TheBytesAreThoseOfTheFileAsOpened) {
  // The cache replaces files by renaming new ones over them and removes old
  // versions while their files may still be on their way to a client.
  test::TempDir dir;
  const std::string path = dir.sub("f.js");
  test::writeAll(path, "old bytes");
  auto [file, err] = SendableFile::open(path);
  ASSERT_FALSE(err) << err.text();
  auto readAll = [](const SendableFile& f) {
    std::string out(64, '\0');
    auto [got, readErr] = f.readAt(0, out.data(), out.size());
    EXPECT_FALSE(readErr) << readErr.text();
    out.resize(got);
    return out;
  };
#ifndef _WIN32
  // (Windows, as Wine emulates it, refuses a rename over a file that is
  // open, whatever it shares; removing it is allowed.)
  ASSERT_FALSE(fs::writeFileAtomic(path, "new bytes, longer", 0644));
  EXPECT_EQ(readAll(*file), "old bytes");
  EXPECT_EQ(file->size(), 9u);
  auto [second, err2] = SendableFile::open(path);
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_EQ(readAll(*second), "new bytes, longer");
#endif
  // (On Windows the name goes only once the last handle is closed.)
  ASSERT_FALSE(fs::remove(path));
  EXPECT_EQ(readAll(*file), "old bytes");
}

TEST(SendableFileTest, OnlyARegularFileOpens) {
  test::TempDir dir;
  auto [missing, err] = SendableFile::open(dir.sub("missing.js"));
  EXPECT_FALSE(missing);
  EXPECT_TRUE(isNotExist(err)) << err.text();
  auto [directory, dirErr] = SendableFile::open(dir.path());
  EXPECT_FALSE(directory);
  EXPECT_TRUE(dirErr);
  EXPECT_FALSE(isNotExist(dirErr)) << dirErr.text();
}

}  // namespace
}  // namespace pw
