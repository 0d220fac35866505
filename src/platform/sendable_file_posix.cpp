#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.h"
#include "platform/sendable_file.h"
#include "platform/system.h"

namespace pw {
namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// One sendfile() moves at most this much, so that a huge file does not keep
// one call (and the socket's thread) busy for long.
constexpr uint64_t kMaxKernelSend = 1 << 30;

// How far one attempt got: bytes of head and file sent so far, whether the
// socket had no room for more, whether the file ended before `size` bytes,
// and a failure of the system.
struct KernelSend {
  uint64_t sent = 0;
  bool full = false;
  bool cutShort = false;
  std::error_code error;
};

// Sends the rest of `head` and then of the first `size` bytes of the file
// `fd`, as one stream, to the non-blocking stream socket `sock`, going on
// from `sent` bytes of the whole, `most` bytes at most. Returns when that is
// sent, the socket is full, the file ended early or sending failed. The head
// waits for the file's first bytes, so that a small reply leaves in one
// segment.
KernelSend sendHeadAndFile(int sock, int fd, std::string_view head, uint64_t size, uint64_t sent, uint64_t most) {
  KernelSend p{sent, false, false, {}};
  const uint64_t total = std::min(head.size() + size, sent + most);
  while (p.sent < std::min<uint64_t>(head.size(), total)) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(head.size(), total) - p.sent);
    ssize_t n = ::send(sock, head.data() + p.sent, want, (size > 0 ? MSG_MORE : 0) | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (wouldBlock(errno)) {
        p.full = true;
      } else {
        p.error = lastError();
      }
      return p;
    }
    p.sent += static_cast<uint64_t>(n);
  }
  while (p.sent < total) {
    off_t offset = static_cast<off_t>(p.sent - head.size());
    ssize_t n = ::sendfile(sock, fd, &offset, static_cast<size_t>(std::min(total - p.sent, kMaxKernelSend)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock(errno)) {
      p.full = true;
      return p;
    }
    if (n <= 0) {
      // Nothing more to send before the end: the file was cut short.
      if (n < 0) p.error = lastError();
      p.cutShort = n == 0;
      return p;
    }
    p.sent += static_cast<uint64_t>(n);
  }
  return p;
}

}  // namespace

std::pair<std::shared_ptr<const SendableFile>, Error> SendableFile::open(const std::string& path) {
  // Not blocking on open: a FIFO in the file's place would wait for a writer.
  // Not following a link: what a link names may lie outside the cache.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return {nullptr, systemError("open", path, lastError())};
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::error_code why = S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                              : std::make_error_code(std::errc::invalid_argument);
    ::close(fd);
    return {nullptr, systemError("open", path, why)};
  }
  // The kernel sends from the page cache on the socket's thread: the file is
  // asked into it now, on the caller's (blocking) thread, so that a send of
  // a file not read for long rarely waits for the disk.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  // A send to a socket whose client has gone must fail, not end the process.
  sys::ignoreBrokenPipes();
  return {std::shared_ptr<const SendableFile>(new SendableFile(fd, static_cast<uint64_t>(st.st_size), path)),
          Error()};
}

SendableFile::~SendableFile() { ::close(static_cast<int>(handle_)); }

std::pair<size_t, Error> SendableFile::readAt(uint64_t offset, char* out, size_t n) const {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(static_cast<int>(handle_), out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {got, systemError("read", path_, lastError())};
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return {got, Error()};
}

boost::asio::awaitable<Error> SendableFile::sendTo(boost::asio::ip::tcp::socket& socket, std::string_view head,
                                                   size_t turnBytes) const {
  boost::system::error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec) co_return systemError("send", path_, ec);
  const uint64_t total = head.size() + size_;
  const uint64_t turn = std::max<size_t>(turnBytes, 1);
  uint64_t sent = 0;
  for (;;) {
    KernelSend p = sendHeadAndFile(socket.native_handle(), static_cast<int>(handle_), head, size_, sent, turn);
    sent = p.sent;
    if (p.cutShort) co_return newError(format("send %s: the file is shorter than when it was opened", path_));
    if (p.error) co_return systemError("send", path_, p.error);
    if (sent == total) co_return Error();
    if (!p.full) {
      // The turn is used up: the thread's other handlers run first.
      co_await boost::asio::post(socket.get_executor(), boost::asio::use_awaitable);
      continue;
    }
    auto [waitErr] = co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waitErr) co_return systemError("send", path_, waitErr);
  }
}

}  // namespace pw
