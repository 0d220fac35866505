#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/kernel_send_posix.h"
#include "platform/sendable_bytes.h"
#include "platform/system.h"

namespace pw {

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
  detail::KernelSend p =
      detail::sendHeadAndFile(static_cast<int>(socket), static_cast<int>(handle_), head, size_, sent);
  Progress out{static_cast<size_t>(p.sent), p.full, p.error};
  if (p.cutShort) out.error = std::make_error_code(std::errc::io_error);
  return out;
}

}  // namespace pw
