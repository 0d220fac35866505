#ifndef PW_PLATFORM_SENDABLE_FILE_H_
#define PW_PLATFORM_SENDABLE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace pw {

// An open file whose bytes go to sockets from the file itself, so that a file
// too large to hold in memory costs neither a copy nor its size in memory per
// request: on Linux the kernel sends it (sendfile), on Windows it is read in
// pieces with overlapped reads that hold no thread. One open file serves any
// number of sends at once, each from its own offset.
//
// The bytes are those of the file as opened: the program replaces cached
// files by renaming new ones over them, and an open file keeps the contents
// it had. It may be removed meanwhile (on Windows it is opened sharing
// everything), and on POSIX systems renamed over; Windows, at least as Wine
// emulates it, refuses a rename over a file while it is open. Only a file cut
// short by someone else ends a send early, with an error.
class SendableFile {
 public:
  // Opens the regular file `path` for reading. Blocking: callers run it on
  // the blocking pool. A missing file gives an error for which isNotExist()
  // holds; a directory, a link (not followed) or a FIFO gives an error too.
  static std::pair<std::shared_ptr<const SendableFile>, Error> open(const std::string& path);

  ~SendableFile();
  SendableFile(const SendableFile&) = delete;
  SendableFile& operator=(const SendableFile&) = delete;

  const std::string& path() const { return path_; }
  // The size when opened: the length of every send.
  uint64_t size() const { return size_; }

  // Reads up to `n` bytes from `offset` into `out`; fewer only at the end of
  // the file (0 there or beyond). Blocking: for streams that are not sockets
  // (an in-memory stream of a test) and for the blocking pool.
  std::pair<size_t, Error> readAt(uint64_t offset, char* out, size_t n) const;

  // Sends `head` and then the file's size() bytes to the connected `socket`,
  // as one stream, waiting for room on the socket without holding the thread
  // as often as it fills (the socket is put in non-blocking mode). After
  // `turnBytes` sent without a wait, the socket's thread runs its other
  // handlers before the send goes on, so that one big file does not hold up
  // the thread's other connections. The error says why it stopped early
  // (the peer went away, the file was cut short); the connection is then of
  // no further use. `head` must live until the send ends.
  boost::asio::awaitable<Error> sendTo(boost::asio::ip::tcp::socket& socket, std::string_view head,
                                       size_t turnBytes) const;

 private:
  SendableFile(intptr_t handle, uint64_t size, std::string path)
      : handle_(handle), size_(size), path_(std::move(path)) {}

  const intptr_t handle_;  // the platform's open file
  const uint64_t size_;
  const std::string path_;
};

}  // namespace pw

#endif  // PW_PLATFORM_SENDABLE_FILE_H_
