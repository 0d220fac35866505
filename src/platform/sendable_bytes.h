#ifndef PW_PLATFORM_SENDABLE_BYTES_H_
#define PW_PLATFORM_SENDABLE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

namespace pw {

// A copy of bytes that are sent to many sockets (a large cached file), kept
// where the kernel sends them from without copying them out of this process
// each time: on Linux a sealed memory file, sent with sendfile. Platforms
// without such a place make none, and their callers write the bytes.
class SendableBytes {
 public:
  // A copy of `bytes`; null where the platform has no such place or it could
  // not be made.
  static std::shared_ptr<const SendableBytes> copyOf(std::string_view bytes);

  ~SendableBytes();
  SendableBytes(const SendableBytes&) = delete;
  SendableBytes& operator=(const SendableBytes&) = delete;

  size_t size() const { return size_; }

  // How far one attempt to send got: the count of bytes of head and body
  // sent so far; whether the socket had no room for more; a failure.
  struct Progress {
    size_t sent = 0;
    bool wouldBlock = false;
    std::error_code error;
  };

  // Sends the rest of `head` and then of these bytes, as one stream, to the
  // connected stream socket `socket` (a native handle in non-blocking mode),
  // going on from `sent` bytes of the whole; the head shares its segments
  // with the first bytes. Returns when all is sent, the socket is full or it
  // failed.
  Progress sendWithHead(intptr_t socket, std::string_view head, size_t sent) const;

 private:
  SendableBytes(intptr_t handle, size_t size) : handle_(handle), size_(size) {}

  intptr_t handle_;
  size_t size_;
};

}  // namespace pw

#endif  // PW_PLATFORM_SENDABLE_BYTES_H_
