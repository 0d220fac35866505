// upstream: a static file server standing in for the add-in's distribution
// server. Every file but the two documents (version.json, filelist.json),
// or every file with -delay-documents 1, is answered only after a fixed
// delay, and any number of connections is
// served at once, so the figures show how the program spreads its upstream
// requests. It counts the requests and the most that were in progress at
// one time, and writes both to the stats file when it is stopped.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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

struct Upstream {
  std::filesystem::path root;
  std::chrono::milliseconds delay{0};
  bool delayDocuments = false;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> files;  // read once, kept
  uint64_t requests = 0;
  int inFlight = 0;
  int peakInFlight = 0;

  // The file under the root for a request path; nullptr when there is none
  // or the path would leave the root.
  std::shared_ptr<const std::string> file(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) return nullptr;
    auto found = files.find(path);
    if (found != files.end()) return found->second;
    std::ifstream in(root / path.substr(1), std::ios::binary);
    if (!in) return nullptr;
    auto data = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    files.emplace(path, data);
    return data;
  }
};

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

bool isDocument(const std::string& path) { return path == "/version.json" || path == "/filelist.json"; }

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
    std::shared_ptr<const std::string> data = up->file(path);
    http::response<http::span_body<const char>> response{data ? http::status::ok : http::status::not_found,
                                                         request.version()};
    response.set(http::field::server, "pw-bench-upstream");
    response.set(http::field::content_type, typeOf(path));
    if (data) response.body() = {data->data(), data->size()};
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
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
  int64_t& delayDocuments = flags.defineInt("delay-documents", 0, "1: delay version.json and filelist.json too");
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
                              std::to_string(up.peakInFlight) + "\n");
  });
  return 0;
}

}  // namespace pw::bench
