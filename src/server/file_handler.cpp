#include "server/file_handler.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "server/http_server.h"

namespace pw {
namespace {

namespace asio = boost::asio;
using Kind = FileAnswer::Kind;

// The headers of every file response.
void setFileHeaders(Headers& h, std::string_view ctype, std::string_view tag, uint64_t length) {
  h.set("Content-Type", trimSpace(ctype).empty() ? std::string_view("application/octet-stream") : ctype);
  h.set("Cache-Control", "no-store");
  h.set("X-QuillFen-Cache", tag);
  h.set("Content-Length", format("%d", length));
}

// Status 200 and the file headers, with no body yet: whatever the response
// carried before goes.
void startFileResponse(Response& w, std::string_view ctype, std::string_view tag, uint64_t length) {
  setFileHeaders(w.headers, ctype, tag, length);
  w.status = 200;
  w.body.clear();
  w.sharedBody.reset();
  w.fileBody.reset();
  w.readyHead.reset();
}

// The response heads of the hits of one I/O thread, made once per held
// file: a hit then costs no formatting. Bounded: when full it starts again
// (heads of files no longer held go with it).
class HitHeads {
 public:
  std::shared_ptr<const std::string> of(const ServedFile& file) {
    if (auto it = heads_.find(file.id); it != heads_.end()) return it->second;
    if (heads_.size() >= kMaxHeads) heads_.clear();
    Headers headers;
    setFileHeaders(headers, file.contentType, "hit", file.size());
    auto head = std::make_shared<const std::string>(responseHead(200, headers, std::to_string(file.size())));
    heads_.emplace(file.id, head);
    return head;
  }

 private:
  static constexpr size_t kMaxHeads = 1024;
  std::unordered_map<uint64_t, std::shared_ptr<const std::string>> heads_;
};

// This thread's heads, reached through a plain pointer: a thread_local with
// a destructor would take the dynamic loader's lock on first use, and so
// wait for a library being loaded meanwhile (the start-up check loads the
// HTTP client's while the first requests are answered). The tables stay in
// one list for the process's life.
HitHeads& threadHitHeads() {
  thread_local HitHeads* mine = nullptr;
  if (mine) return *mine;
  static Mutex mu;
  static std::vector<std::unique_ptr<HitHeads>> all;  // guarded by mu
  MutexLock lock(mu);
  mine = all.emplace_back(std::make_unique<HitHeads>()).get();
  return *mine;
}

void writeHit(const Request& r, Response& w, const FileAnswer& answer) {
  const ServedFile& file = *answer.file;
  if (file.file) {
    // Too big to hold: sent from the file itself; the server sends nothing
    // of it for HEAD.
    startFileResponse(w, file.contentType, "hit", file.size());
    w.fileBody = file.file;
    return;
  }
  writeBody(r, w, file.bytes, file.contentType, "hit");
  if (answer.sendFrom) {
    // The same bytes, sent from the open file by the kernel.
    w.sharedBody.reset();
    w.fileBody = answer.sendFrom;
  }
  w.readyHead = threadHitHeads().of(file);
}

std::string_view tagOf(Kind kind) {
  switch (kind) {
    case Kind::hit: return "hit";
    case Kind::miss: return "miss";
    default: return "upstream";
  }
}

asio::awaitable<void> writeWhenFound(asio::awaitable<FileAnswer> lookup, const Request& r, Response& w) {
  FileAnswer answer = co_await std::move(lookup);
  writeFileAnswer(r, w, answer);
}

}  // namespace

Handler::Later handleFile(Shim& shim, const Request& r, Response& w) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.headers.set("Allow", "GET, HEAD");
    httpError(w, "method not allowed", 405);
    return std::nullopt;
  }
  std::string p = r.path;
  if (p.empty() || p == "/") p = "/index.html";
  if (p.starts_with("/api/") || p.starts_with("/__")) {
    httpError(w, "404 page not found", 404);
    return std::nullopt;
  }
  FileLookup lookup = shim.serve(std::move(p));
  if (auto* now = std::get_if<FileAnswer>(&lookup)) {
    writeFileAnswer(r, w, *now);
    return std::nullopt;
  }
  return writeWhenFound(std::get<asio::awaitable<FileAnswer>>(std::move(lookup)), r, w);
}

void writeFileAnswer(const Request& r, Response& w, const FileAnswer& answer) {
  switch (answer.kind) {
    case Kind::hit:
      writeHit(r, w, answer);
      return;
    case Kind::miss:
    case Kind::upstream:
      writeBody(r, w, answer.file->bytes, answer.file->contentType, tagOf(answer.kind));
      return;
    case Kind::badPath:
      httpError(w, "bad path", 400);
      return;
    case Kind::upstreamUnreachable:
      httpError(w, "上游不可达，且本地无缓存：" + answer.err.text(), 502);
      return;
    case Kind::upstreamEmpty:
      httpError(w, format("上游返回 %d，且本地无缓存", answer.status), 502);
      return;
    case Kind::notInRelease:
      httpError(w, "不在受信任的发布清单中", 404);
      return;
    case Kind::notAsListed:
      httpError(w, "上游的文件与发布清单不符，且本地无缓存：" + answer.err.text(), 502);
      return;
  }
}

void writeBody(const Request& r, Response& w, std::shared_ptr<const std::string> body, std::string_view ctype,
               std::string_view tag) {
  startFileResponse(w, ctype, tag, body->size());
  // A HEAD answer announces the length and carries no bytes.
  if (r.method != "HEAD") w.sharedBody = std::move(body);
}

}  // namespace pw
