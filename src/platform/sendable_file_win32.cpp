#include <windows.h>

#include <algorithm>
#include <array>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_at.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/random_access_handle.hpp>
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

// How one read or write ended.
struct Done {
  boost::system::error_code ec;
  size_t n = 0;
};

asio::awaitable<Done> readFully(asio::windows::random_access_handle& file, uint64_t offset,
                                asio::mutable_buffer into) {
  auto [ec, n] = co_await asio::async_read_at(file, offset, into, kAwaitResult);
  co_return Done{ec, n};
}

asio::awaitable<Done> writeAll(asio::ip::tcp::socket& socket, std::array<asio::const_buffer, 2> out) {
  auto [ec, n] = co_await asio::async_write(socket, out, kAwaitResult);
  co_return Done{ec, n};
}

Error lastFailure(const char* op, const std::string& path) {
  return systemError(op, path, std::error_code(static_cast<int>(::GetLastError()), win::systemCategory()));
}

}  // namespace

std::pair<std::shared_ptr<const SendableFile>, Error> SendableFile::open(const std::string& path) {
  const std::wstring wide = win::widePath(path);
  // Backup semantics: a directory opens too, and is then told apart.
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {nullptr, lastFailure("open", path)};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    Error err = lastFailure("open", path);
    ::CloseHandle(h);
    return {nullptr, err};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(h) != FILE_TYPE_DISK) {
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
  size_t got = 0;
  while (got < n) {
    // A synchronous handle reads at the position an OVERLAPPED names and
    // moves no shared file pointer that another reader relies on.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset + got);
    at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - got, 1 << 30));
    DWORD read = 0;
    if (!::ReadFile(toHandle(handle_), out + got, chunk, &read, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return {got, lastFailure("read", path_)};
    }
    if (read == 0) break;
    got += read;
  }
  return {got, Error()};
}

asio::awaitable<Error> SendableFile::sendTo(asio::ip::tcp::socket& socket, std::string_view head) const {
  // A handle of its own for overlapped reads, completed on the socket's
  // thread: a handle belongs to one completion port, and the sends of one
  // file run on several threads.
  HANDLE own = ::ReOpenFile(toHandle(handle_), GENERIC_READ, kShareAll, FILE_FLAG_OVERLAPPED);
  if (own == INVALID_HANDLE_VALUE) co_return lastFailure("open", path_);
  asio::windows::random_access_handle file(socket.get_executor());
  boost::system::error_code ec;
  file.assign(own, ec);
  if (ec) {
    ::CloseHandle(own);
    co_return systemError("open", path_, ec);
  }

  // Two pieces: the next is read while the one before is written.
  std::unique_ptr<char[]> pieces(new char[2 * kPiece]);
  const std::array<char*, 2> piece{pieces.get(), pieces.get() + kPiece};
  auto readPiece = [&](int which, uint64_t offset) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, size_ - offset));
    return readFully(file, offset, asio::buffer(piece[which], want));
  };
  auto failed = [&](const Done& read) {
    if (read.ec && read.ec != asio::error::eof) return systemError("read", path_, read.ec);
    return newError(format("send %s: the file is shorter than when it was opened", path_));
  };

  uint64_t offset = 0;  // of the piece in hand
  size_t inHand = 0;
  if (size_ > 0) {
    Done first = co_await readPiece(0, 0);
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
    auto [wrote, read] = co_await (writeAll(socket, out) && readPiece(1 - which, next));
    if (wrote.ec) co_return systemError("send", path_, wrote.ec);
    if (read.n == 0) co_return failed(read);
    offset = next;
    inHand = read.n;
    out = {asio::const_buffer(), asio::buffer(piece[1 - which], inHand)};
  }
}

}  // namespace pw
