#include "server/http_session.h"

#include <cstdio>
#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "server/http_server.h"
#include "server/request_framing.h"

namespace pw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The bytes a Host header may hold: those of a host name, an IP literal in
// brackets and a port, and nothing that could split or smuggle a line.
bool validHostHeader(std::string_view host) {
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// The Date header line for the second `now` falls in:
// "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n".
struct DateLine {
  char text[48];
  size_t size = 0;
};

DateLine formatDateLine(std::chrono::sys_seconds now) {
  using namespace std::chrono;
  auto day = floor<days>(now);
  year_month_day ymd(day);
  hh_mm_ss hms(now - day);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  DateLine line;
  int n = std::snprintf(line.text, sizeof line.text, "Date: %s, %02u %s %04d %02d:%02d:%02d GMT\r\n",
                        kDays[weekday(day).c_encoding()], static_cast<unsigned>(ymd.day()),
                        kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  line.size = n > 0 ? static_cast<size_t>(n) : 0;
  return line;
}

// The Date line for now, made once a second on each thread. Plain data: a
// thread_local with a destructor would take the dynamic loader's lock on
// first use, and wait for a library being loaded meanwhile.
std::string_view dateLine() {
  thread_local std::chrono::sys_seconds second{};
  thread_local DateLine line;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (line.size == 0 || now != second) {
    second = now;
    line = formatDateLine(now);
  }
  return std::string_view(line.text, line.size);
}

std::string statusText(int status) {
  std::string_view text = http::obsolete_reason(static_cast<http::status>(status));
  if (text == "<unknown-status>") return format("status code %d", status);
  return std::string(text);
}

// Header values go out on one line: a CR or LF becomes a space, so that no
// value can add a header line of its own.
void appendOneLine(std::string& out, std::string_view s) {
  for (char c : s) out += (c == '\r' || c == '\n') ? ' ' : c;
}

}  // namespace

bool parseTarget(Request& r) {
  std::string_view rest = r.target;
  if (rest.empty()) return false;
  if (rest[0] != '/') {
    size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
      if (!isSchemeChar(rest[i], i == 0)) return false;
    }
    rest = rest.substr(colon + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) authority = authority.substr(authority.rfind('@') + 1);
    r.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    r.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::optional<std::string> path = percentDecode(rest);
  if (!path) return false;
  r.path = std::move(*path);
  return true;
}

std::string responseHead(int status, const Headers& headers, std::string_view contentLength) {
  std::string head = format("HTTP/1.1 %d %s\r\n", status, statusText(status));
  for (const auto& [name, value] : headers.fields()) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;
    }
    appendOneLine(head, name);
    head += ": ";
    appendOneLine(head, value);
    head += "\r\n";
  }
  if (detail::bodyAllowed(status)) {
    head += "Content-Length: ";
    appendOneLine(head, contentLength);
    head += "\r\n";
  }
  return head;
}

namespace detail {

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

bool keepsAlive(const Exchange& ex, const RequestParser& parser, const Headers& reply, bool requestsMayFollow) {
  if (!ex.wantsKeepAlive || ex.bodyBroken || !requestsMayFollow) return false;
  if (headerListHas(reply.get("Connection"), "close")) return false;
  if (parser.is_done()) return true;
  // A body still arriving is dropped after the reply when it is small;
  // otherwise the connection ends with this reply.
  if (ex.bodyTooLarge || !ex.mayReadBody) return false;
  boost::optional<uint64_t> remaining = parser.content_length_remaining();
  return !remaining || parser.bodyRead() + *remaining <= kMaxDiscardedBody;
}

Refusal parseRefusal(boost::system::error_code ec, std::string_view unread) {
  if (ec == http::error::header_limit) return Refusal{"431 Request Header Fields Too Large", ""};
  if (ec == http::error::bad_version) {
    // The parser reads HTTP/1.0 and HTTP/1.1 only; "HTTP/2.0" and the like
    // are well-formed versions that this server does not speak.
    std::string_view line = unread.substr(0, unread.find_first_of("\r\n"));
    std::string_view version = line.substr(line.rfind(' ') + 1);
    bool wellFormed = version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' && version[5] <= '9' &&
                      version[6] == '.' && version[7] >= '0' && version[7] <= '9';
    if (wellFormed && version[5] != '1') return Refusal{"505 HTTP Version Not Supported", "unsupported protocol version"};
  }
  return Refusal{"400 Bad Request", ""};
}

std::optional<Refusal> checkRequest(RequestParser& parser) {
  Request& r = parser.request();
  auto bad = [](std::string why) { return Refusal{"400 Bad Request", std::move(why)}; };
  if (r.target == "*") return Refusal{"400 Bad Request", "", true};
  if (!parseTarget(r)) return bad("malformed request target");
  if (parser.hostFields() > 1) return bad("too many Host headers");
  if (parser.hostFields() == 0 && parser.version() != 10) return bad("missing required Host header");
  std::string hostHeader = r.headers.get("Host");
  if (!validHostHeader(hostHeader)) return bad("malformed Host header");
  if (r.host.empty()) r.host = std::move(hostHeader);
  if (std::string why = requestFramingRefusal(r.headers); !why.empty()) return bad(std::move(why));
  return std::nullopt;
}

std::string refusalText(const Refusal& refusal) {
  if (refusal.asterisk) {
    return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n" + std::string(dateLine()) + "Connection: close\r\n\r\n";
  }
  // Plain text to the connection's end, which is the body's end.
  std::string body(refusal.status);
  if (!refusal.why.empty()) body += ": " + refusal.why;
  return format("HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s",
                refusal.status, body);
}

ReplyTail::ReplyTail(const Headers& reply, bool keepAlive, bool http10) {
  auto append = [this](std::string_view s) {
    std::memcpy(text_ + size_, s.data(), s.size());
    size_ += s.size();
  };
  if (!reply.has("Date")) append(dateLine());
  if (!keepAlive) {
    append("Connection: close\r\n");
  } else if (http10) {
    append("Connection: keep-alive\r\n");
  }
  append("\r\n");
}

}  // namespace detail

void StreamOps<tcp::socket>::start(tcp::socket& s) {
  // Small replies leave at once instead of waiting for the client's
  // acknowledgement of the one before.
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  // Writes take what the socket has room for and wait only when it has
  // none (writeSome), without a trip through the reactor per reply.
  s.non_blocking(true, ec);
}

void StreamOps<tcp::socket>::shutdownSend(tcp::socket& s, boost::system::error_code& ec) {
  s.shutdown(tcp::socket::shutdown_send, ec);
}

void StreamOps<tcp::socket>::close(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

asio::awaitable<Error> StreamOps<tcp::socket>::sendFile(tcp::socket& s, const SendableFile& file,
                                                        std::string_view head) {
  co_return co_await file.sendTo(s, head, detail::kTurnBytes);
}

}  // namespace pw
