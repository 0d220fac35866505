// upstream: a static file server standing in for the add-in's distribution
// server. Every file but the documents (version.json, filelist.json and the
// release's two), or every file with -delay-documents 1, is answered only
// after a fixed delay, and any number of connections is served at once, so
// the figures show how the program spreads its upstream requests. It counts
// the requests, the most that were in progress at one time, the 304 answers
// and the bytes sent (bodies, and bodies with headers), and writes them to
// the stats file when it is stopped. With -validators 1 every file carries
// an ETag of its bytes and a Last-Modified date, and a request that names
// either is answered 304 when it still holds.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/flags.h"
#include "commands.h"
#include "tool_support.h"

namespace pw::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A file as it is served: its bytes and, with validators, its tags.
struct ServedFile {
  std::string bytes;
  std::string etag;          // a strong tag of the bytes
  std::string lastModified;  // the file's time, in HTTP's date form
};

std::string httpDate(std::filesystem::file_time_type t) {
  const auto since = std::chrono::file_clock::to_sys(t);
  const std::time_t secs = std::chrono::system_clock::to_time_t(since);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

struct Upstream {
  std::filesystem::path root;
  std::chrono::milliseconds delay{0};
  bool delayDocuments = false;
  bool validators = false;
  std::unordered_map<std::string, std::shared_ptr<const ServedFile>> files;  // read once, kept
  uint64_t requests = 0;
  uint64_t notModified = 0;
  uint64_t bodyBytes = 0;
  uint64_t wireBytes = 0;
  int inFlight = 0;
  int peakInFlight = 0;

  // The file under the root for a request path; nullptr when there is none
  // or the path would leave the root.
  std::shared_ptr<const ServedFile> file(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) return nullptr;
    auto found = files.find(path);
    if (found != files.end()) return found->second;
    const std::filesystem::path full = root / path.substr(1);
    std::ifstream in(full, std::ios::binary);
    if (!in) return nullptr;
    auto data = std::make_shared<ServedFile>();
    data->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::error_code ec;
    data->lastModified = httpDate(std::filesystem::last_write_time(full, ec));
    std::ostringstream tag;
    tag << '"' << std::hex << std::hash<std::string>{}(data->bytes) << '-' << data->bytes.size() << '"';
    data->etag = tag.str();
    files.emplace(path, data);
    return data;
  }
};

// Whether the request's validators still hold for `file`: a tag decides
// where one is given, else the date.
bool stillFresh(const http::request<http::empty_body>& request, const ServedFile& file) {
  auto tag = request.find(http::field::if_none_match);
  if (tag != request.end()) return tag->value() == file.etag;
  auto since = request.find(http::field::if_modified_since);
  return since != request.end() && since->value() == file.lastModified;
}

// Counts one request as in progress for its lifetime.
class InFlight {
 public:
  explicit InFlight(Upstream& up) : up_(up) {
    ++up_.requests;
    up_.peakInFlight = std::max(up_.peakInFlight, ++up_.inFlight);
  }
  ~InFlight() { --up_.inFlight; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  Upstream& up_;
};

bool isDocument(const std::string& path) {
  return path == "/version.json" || path == "/filelist.json" || path == "/release.json" || path == "/release.json.sig";
}

std::string_view typeOf(const std::string& path) {
  auto endsWith = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (endsWith(".js")) return "text/javascript; charset=utf-8";
  if (endsWith(".css")) return "text/css; charset=utf-8";
  if (endsWith(".html")) return "text/html; charset=utf-8";
  if (endsWith(".json")) return "application/json";
  return "application/octet-stream";
}

asio::awaitable<void> serveConnection(tcp::socket socket, Upstream* up) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  asio::steady_timer delay(stream.get_executor());
  for (;;) {
    beast::error_code ec;
    http::request<http::empty_body> request;
    stream.expires_after(std::chrono::minutes(2));
    co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;

    InFlight counted(*up);
    std::string path(request.target().substr(0, request.target().find('?')));
    if (up->delay.count() > 0 && (up->delayDocuments || !isDocument(path))) {
      delay.expires_after(up->delay);
      co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::shared_ptr<const ServedFile> data = up->file(path);
    const bool fresh = data && up->validators && stillFresh(request, *data);
    http::response<http::span_body<const char>> response{
        fresh ? http::status::not_modified : data ? http::status::ok : http::status::not_found, request.version()};
    response.set(http::field::server, "pw-bench-upstream");
    if (!fresh) response.set(http::field::content_type, typeOf(path));
    if (data && up->validators) {
      response.set(http::field::etag, data->etag);
      response.set(http::field::last_modified, data->lastModified);
    }
    if (data && !fresh) response.body() = {data->bytes.data(), data->bytes.size()};
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    std::ostringstream head;
    head << response.base();
    up->notModified += fresh ? 1 : 0;
    up->bodyBytes += response.body().size();
    up->wireBytes += head.str().size() + response.body().size();
    stream.expires_after(std::chrono::minutes(2));
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor* acceptor, Upstream* up) {
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {  // out of descriptors and the like: let some connections end first
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(acceptor->get_executor(), serveConnection(std::move(socket), up), asio::detached);
  }
}

}  // namespace

int runUpstream(const std::vector<std::string>& args) {
  FlagSet flags("upstream");
  std::string& root = flags.defineString("root", "", "directory whose files are served");
  int64_t& port = flags.defineInt("port", 0, "port on 127.0.0.1 (0: any free one)");
  int64_t& delayMs = flags.defineInt("delay-ms", 0, "delay before answering each file but the two documents");
  int64_t& delayDocuments = flags.defineInt("delay-documents", 0, "1: delay the documents too");
  int64_t& validators = flags.defineInt("validators", 0, "1: ETag and Last-Modified on every file, 304 when they hold");
  std::string& portFile = flags.defineString("port-file", "", "where to write the port listened on");
  std::string& statsFile = flags.defineString("stats-file", "", "where to write the request counts when stopped");
  int64_t& maxSeconds = flags.defineInt("max-seconds", 3600, "stop after this long in any case");
  if (flags.parse(args)) return 2;
  if (root.empty() || !std::filesystem::is_directory(root)) {
    std::fprintf(stderr, "upstream: -root must name a directory\n");
    return 2;
  }

  asio::io_context io(1);
  Upstream up;
  up.root = root;
  up.delay = std::chrono::milliseconds(delayMs);
  up.delayDocuments = delayDocuments != 0;
  up.validators = validators != 0;

  tcp::acceptor acceptor(io);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(4096, ec);
  if (ec) {
    std::fprintf(stderr, "upstream: cannot listen on 127.0.0.1:%lld: %s\n", static_cast<long long>(port),
                 ec.message().c_str());
    return 1;
  }
  if (!portFile.empty() && !writeWhole(portFile, std::to_string(acceptor.local_endpoint().port()) + "\n")) {
    std::fprintf(stderr, "upstream: cannot write %s\n", portFile.c_str());
    return 1;
  }

  asio::co_spawn(io, acceptLoop(&acceptor, &up), asio::detached);
  runUntilStopped(io, std::chrono::seconds(maxSeconds), [&] {
    if (statsFile.empty()) return;
    writeWhole(statsFile, "requests " + std::to_string(up.requests) + "\npeak_in_flight " +
                              std::to_string(up.peakInFlight) + "\nnot_modified " + std::to_string(up.notModified) +
                              "\nbody_bytes " + std::to_string(up.bodyBytes) + "\nwire_bytes " +
                              std::to_string(up.wireBytes) + "\n");
  });
  return 0;
}

}  // namespace pw::bench
