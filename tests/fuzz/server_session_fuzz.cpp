// libFuzzer target for a whole server session: the input is written as raw
// bytes to one HTTP session, over an in-memory stream, with the service's
// route table (a cache with one file, an upstream that refuses connections);
// the client's side is then ended, and everything the session sends until
// it ends is read. Besides memory and undefined-behaviour errors in the
// server, it aborts when:
// - the session has not ended 8 s after the client finished sending (a
//   hang);
// - what it sent is not a sequence of well-formed HTTP/1.1 responses: a
//   status line, header lines of a token name and a value without control
//   bytes, at most one Content-Length (digits) and no Transfer-Encoding, and
//   a body of exactly that length (none for HEAD, 204, 304), or to the end
//   of the connection when it has no length, which then must say
//   "Connection: close";
// - bytes follow a response that said "Connection: close", or there are
//   more responses than requests (one more for an unreadable one);
// - a request whose body could be delimited in two ways is not answered
//   with 400, or a request after it is answered.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cache/shim.h"
#include "cache/store.h"
#include "fuzz_check.h"
#include "platform/fs.h"
#include "server/request_framing.h"
#include "server/routes.h"
#include "server/session_host.h"
#include "support/shim_access.h"
#include "support/stream_session.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using pw::fuzz::check;

// The cache root of the run, removed when the process ends.
std::string cacheRoot;

// The service under test, made once for the whole run and never taken down:
// libFuzzer ends the process while its threads may still run. Sessions run
// on `io`, which the fuzzing thread runs.
struct Service {
  std::string root;
  asio::io_context io;
  std::unique_ptr<pw::Shim> shim;
  std::shared_ptr<pw::SessionHost> host;

  Service() {
    char pattern[] = "/tmp/pw-session-fuzz-XXXXXX";
    check(mkdtemp(pattern) != nullptr, "no temporary directory");
    root = pattern;
    cacheRoot = root;
    std::atexit([] { (void)pw::fs::removeAll(cacheRoot); });
    // Port 9 (discard) on loopback refuses: every miss fails at once.
    shim = std::make_unique<pw::Shim>("http://127.0.0.1:9/wps", root, nullptr);
    pw::ShimTestAccess::openReady(*shim);
    check(!pw::storeTo(shim->active().second, "/index.html", "<p>cached</p>", "text/html"), "no cached file");
    pw::HttpServerOptions options;
    options.readHeaderTimeout = std::chrono::seconds(2);
    host = std::make_shared<pw::SessionHost>(pw::makeHandler(*shim), options);
  }
};

// The requests in `input` as far as they can be read the way the server
// reads them: their methods in order, and the index of one whose body could
// be delimited in two ways (the server refuses it and serves nothing after).
struct Requests {
  std::vector<std::string> methods;
  std::optional<size_t> refusedAt;
};

Requests readRequests(std::string_view input) {
  Requests out;
  while (!input.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    parser.eager(true);
    beast::error_code ec;
    size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
    if (!parser.is_header_done()) break;
    out.methods.emplace_back(parser.get().method_string());
    pw::Headers headers;
    for (const auto& f : parser.get()) headers.add(f.name_string(), f.value());
    if (!pw::requestFramingRefusal(headers).empty()) {
      out.refusedAt = out.methods.size() - 1;
      break;
    }
    if (ec || !parser.is_done() || !parser.get().keep_alive()) break;
    input.remove_prefix(used);
  }
  return out;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One line up to CRLF, taken off `rest`; nothing when there is no CRLF.
std::optional<std::string_view> takeLine(std::string_view& rest) {
  size_t end = rest.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 2);
  return line;
}

void checkResponses(std::string_view rest, const Requests& requests) {
  const std::vector<std::string>& methods = requests.methods;
  size_t count = 0;
  int lastCode = 0;
  while (!rest.empty()) {
    ++count;
    check(count <= methods.size() + 1, "more responses than requests");
    auto status = takeLine(rest);
    check(status && status->size() >= 12 && status->starts_with("HTTP/1.1 "), "malformed status line");
    int code = 0;
    for (size_t i = 9; i < 12; ++i) {
      check((*status)[i] >= '0' && (*status)[i] <= '9', "malformed status code");
      code = code * 10 + ((*status)[i] - '0');
    }
    check(status->size() == 12 || (*status)[12] == ' ', "malformed status line");
    lastCode = code;
    for (char c : *status) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "control byte in status line");

    std::optional<uint64_t> length;
    bool close = false;
    for (;;) {
      auto line = takeLine(rest);
      check(line.has_value(), "header block not ended");
      if (line->empty()) break;
      size_t colon = line->find(':');
      check(colon != std::string_view::npos && colon > 0, "header line without a name");
      for (char c : line->substr(0, colon)) check(isTokenChar(c), "header name is not a token");
      std::string_view name = line->substr(0, colon);
      std::string_view value = line->substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      for (char c : value) check(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f), "control byte in a header value");
      check(!beast::iequals(name, "Transfer-Encoding"), "a response with Transfer-Encoding");
      if (beast::iequals(name, "Content-Length")) {
        check(!length, "two Content-Length fields");
        check(!value.empty() && value.size() < 19, "malformed Content-Length");
        uint64_t n = 0;
        for (char c : value) {
          check(c >= '0' && c <= '9', "malformed Content-Length");
          n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        length = n;
      }
      if (beast::iequals(name, "Connection") && beast::iequals(value, "close")) close = true;
    }

    bool head = count <= methods.size() && methods[count - 1] == "HEAD";
    if (code == 204 || code == 304 || (head && length)) {
      // No body.
    } else if (length) {
      check(rest.size() >= *length, "body shorter than its Content-Length");
      rest.remove_prefix(*length);
    } else {
      check(close, "a body without length on a connection that stays open");
      rest = {};
    }
    if (close) check(rest.empty(), "bytes after a response that closed the connection");
  }
  if (requests.refusedAt) {
    check(count <= *requests.refusedAt + 1, "a request after one with an ambiguous body was served");
    if (count == *requests.refusedAt + 1) check(lastCode == 400, "a request with an ambiguous body was not refused");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service* service = new Service;
  std::string_view input = pw::fuzz::textOf(data, size);
  pw::test::StreamSession session(service->io, service->host);
  session.send(input);
  session.endSending();
  check(pw::test::runUntil(service->io, [&] { return session.ended(); }, std::chrono::seconds(8)),
        "the session did not end within 8 s");
  checkResponses(session.received(), readRequests(input));
  return 0;
}
