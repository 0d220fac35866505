#ifndef PW_PLATFORM_KERNEL_SEND_POSIX_H_
#define PW_PLATFORM_KERNEL_SEND_POSIX_H_

#include <cstdint>
#include <string_view>
#include <system_error>

// Bytes that the kernel sends from a file to a socket (sendfile), after a
// head written from memory. Internal to the POSIX files of the platform layer.
namespace pw::detail {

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
// from `sent` bytes of the whole. Returns when all is sent, the socket is
// full, the file ended early or sending failed. The head waits for the file's first bytes, so
// that a small reply leaves in one segment.
KernelSend sendHeadAndFile(int sock, int fd, std::string_view head, uint64_t size, uint64_t sent);

}  // namespace pw::detail

#endif  // PW_PLATFORM_KERNEL_SEND_POSIX_H_
