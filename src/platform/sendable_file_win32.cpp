#include <windows.h>

#include <algorithm>
#include <array>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/write.hpp>

#include "base/format.h"
#include "platform/sendable_file.h"
#include "platform/wide_win32.h"

namespace pw {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAwaitResult = asio::as_tuple(asio::use_awaitable);

// Others may go on reading, renaming or deleting the file meanwhile, as
// they may on POSIX systems.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The piece read while the one before is written: large enough that a
// loopback reader is never starved, small enough that many sends at once
// hold little (two pieces each).
constexpr size_t kPiece = 128 << 10;

HANDLE toHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::error_code lastCode() { return std::error_code(static_cast<int>(::GetLastError()), win::systemCategory()); }

Error lastFailure(const char* op, const std::string& path) { return systemError(op, path, lastCode()); }

OVERLAPPED at(uint64_t offset, HANDLE event) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  o.hEvent = event;
  return o;
}

// How one read or write ended.
struct Done {
  std::error_code ec;
  size_t n = 0;
};

// One overlapped read of the file, awaited through its event: the file is
// tied to no completion port (a handle can be tied to one only, and the
// sends of one file run on several threads), and the thread waits for
// nothing. The read is always awaited to its end, so that the buffer and the
// OVERLAPPED outlive it. 0 bytes at the end of the file.
asio::awaitable<Done> readPiece(HANDLE file, asio::windows::object_handle& event, uint64_t offset,
                                asio::mutable_buffer into) {
  OVERLAPPED o = at(offset, event.native_handle());
  DWORD n = 0;
  if (!::ReadFile(file, into.data(), static_cast<DWORD>(into.size()), nullptr, &o)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) co_return Done{};
    if (code != ERROR_IO_PENDING) co_return Done{std::error_code(static_cast<int>(code), win::systemCategory()), 0};
  }
  // The system resets the event when the read starts and sets it at its
  // end; a read that ended at once has set it already.
  auto [waitErr] = co_await event.async_wait(kAwaitResult);
  if (waitErr) {
    // Never left while the read may still write into the buffer.
    ::GetOverlappedResult(file, &o, &n, TRUE);
    co_return Done{waitErr, 0};
  }
  if (!::GetOverlappedResult(file, &o, &n, FALSE)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) co_return Done{};
    co_return Done{lastCode(), 0};
  }
  co_return Done{std::error_code(), n};
}

asio::awaitable<Done> writeAll(asio::ip::tcp::socket& socket, std::array<asio::const_buffer, 2> out) {
  auto [ec, n] = co_await asio::async_write(socket, out, kAwaitResult);
  co_return Done{ec, n};
}

}  // namespace

std::pair<std::shared_ptr<const SendableFile>, Error> SendableFile::open(const std::string& path) {
  const std::wstring wide = win::widePath(path);
  // Overlapped, so that sends read it without holding a thread; backup
  // semantics, so that a directory opens too and is then told apart; a link
  // opened as itself, and refused: what it names may lie outside the cache.
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED | FILE_FLAG_BACKUP_SEMANTICS |
                               FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return {nullptr, lastFailure("open", path)};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    Error err = lastFailure("open", path);
    ::CloseHandle(h);
    return {nullptr, err};
  }
  const DWORD notFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if ((info.dwFileAttributes & notFile) || ::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    bool dir = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    return {nullptr, systemError("open", path,
                                 std::make_error_code(dir ? std::errc::is_a_directory : std::errc::invalid_argument))};
  }
  uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return {std::shared_ptr<const SendableFile>(new SendableFile(reinterpret_cast<intptr_t>(h), size, path)), Error()};
}

SendableFile::~SendableFile() { ::CloseHandle(toHandle(handle_)); }

std::pair<size_t, Error> SendableFile::readAt(uint64_t offset, char* out, size_t n) const {
  // An event of this read's own: the file is overlapped and shared by
  // every reader.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) return {0, lastFailure("read", path_)};
  size_t got = 0;
  Error err;
  while (got < n) {
    OVERLAPPED o = at(offset + got, event);
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - got, 1 << 30));
    DWORD read = 0;
    if (!::ReadFile(toHandle(handle_), out + got, chunk, nullptr, &o) && ::GetLastError() != ERROR_IO_PENDING) {
      if (::GetLastError() != ERROR_HANDLE_EOF) err = lastFailure("read", path_);
      break;
    }
    if (!::GetOverlappedResult(toHandle(handle_), &o, &read, TRUE)) {
      if (::GetLastError() != ERROR_HANDLE_EOF) err = lastFailure("read", path_);
      break;
    }
    if (read == 0) break;
    got += read;
  }
  ::CloseHandle(event);
  return {got, err};
}

asio::awaitable<Error> SendableFile::sendTo(asio::ip::tcp::socket& socket, std::string_view head,
                                            size_t turnBytes) const {
  // Each piece is one overlapped write, whose completion is a turn of the
  // socket's thread: a piece no bigger than a turn bounds what one send
  // takes of it.
  const size_t pieceSize = std::clamp<size_t>(turnBytes, 1, kPiece);
  HANDLE raw = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!raw) co_return lastFailure("read", path_);
  // Two pieces, each with its own event: the next is read while the one
  // before is written.
  HANDLE raw2 = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!raw2) {
    ::CloseHandle(raw);
    co_return lastFailure("read", path_);
  }
  std::array<asio::windows::object_handle, 2> events{asio::windows::object_handle(socket.get_executor(), raw),
                                                      asio::windows::object_handle(socket.get_executor(), raw2)};
  std::unique_ptr<char[]> pieces(new char[2 * kPiece]);
  const std::array<char*, 2> piece{pieces.get(), pieces.get() + kPiece};
  HANDLE file = toHandle(handle_);
  auto read = [&](int which, uint64_t offset) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(pieceSize, size_ - offset));
    return readPiece(file, events[which], offset, asio::buffer(piece[which], want));
  };
  auto failed = [&](const Done& r) {
    if (r.ec) return systemError("read", path_, r.ec);
    return newError(format("send %s: the file is shorter than when it was opened", path_));
  };

  uint64_t offset = 0;  // of the piece in hand
  size_t inHand = 0;
  if (size_ > 0) {
    Done first = co_await read(0, 0);
    if (first.n == 0) co_return failed(first);
    inHand = first.n;
  }
  std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(piece[0], inHand)};
  for (int which = 0;; which = 1 - which) {
    const uint64_t next = offset + inHand;
    if (next >= size_) {
      Done wrote = co_await writeAll(socket, out);
      if (wrote.ec) co_return systemError("send", path_, wrote.ec);
      co_return Error();
    }
    auto [wrote, got] = co_await (writeAll(socket, out) && read(1 - which, next));
    if (wrote.ec) co_return systemError("send", path_, wrote.ec);
    if (got.n == 0) co_return failed(got);
    offset = next;
    inHand = got.n;
    out = {asio::const_buffer(), asio::buffer(piece[1 - which], inHand)};
  }
}

}  // namespace pw
