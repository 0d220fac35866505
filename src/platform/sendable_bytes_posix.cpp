#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sendable_bytes.h"
#include "platform/system.h"

namespace pw {
namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

std::shared_ptr<const SendableBytes> SendableBytes::copyOf(std::string_view bytes) {
  // sendfile() to a socket whose client has gone must fail, not end the process.
  sys::ignoreBrokenPipes();
  int fd = ::memfd_create("pagewick-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  std::shared_ptr<const SendableBytes> made(new SendableBytes(fd, bytes.size()));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Sealed: the bytes can no longer change, whoever holds the file.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return nullptr;
  return made;
}

SendableBytes::~SendableBytes() { ::close(static_cast<int>(handle_)); }

SendableBytes::Progress SendableBytes::sendWithHead(intptr_t socket, std::string_view head, size_t sent) const {
  const int sock = static_cast<int>(socket);
  Progress p{sent, false, {}};
  while (p.sent < head.size()) {
    // MSG_MORE: the head waits for the body's first bytes, as TCP_CORK.
    ssize_t n = ::send(sock, head.data() + p.sent, head.size() - p.sent, MSG_MORE | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (wouldBlock(errno)) {
        p.wouldBlock = true;
      } else {
        p.error = lastError();
      }
      return p;
    }
    p.sent += static_cast<size_t>(n);
  }
  while (p.sent < head.size() + size_) {
    off_t offset = static_cast<off_t>(p.sent - head.size());
    ssize_t n = ::sendfile(sock, static_cast<int>(handle_), &offset, head.size() + size_ - p.sent);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && wouldBlock(errno)) {
      p.wouldBlock = true;
      return p;
    }
    if (n <= 0) {
      p.error = n < 0 ? lastError() : std::make_error_code(std::errc::io_error);
      return p;
    }
    p.sent += static_cast<size_t>(n);
  }
  return p;
}

}  // namespace pw
