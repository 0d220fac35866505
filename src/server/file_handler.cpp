#include "server/file_handler.h"

#include <utility>

#include "base/async.h"
#include "base/context.h"
#include "base/format.h"
#include "base/path_rules.h"
#include "base/strings.h"
#include "cache/store.h"
#include "server/http_server.h"

namespace pw {
namespace {

namespace asio = boost::asio;

// The headers of every file response.
void setFileHeaders(Headers& h, std::string_view ctype, std::string_view tag, size_t length) {
  h.set("Content-Type", trimSpace(ctype).empty() ? std::string_view("application/octet-stream") : ctype);
  h.set("Cache-Control", "no-store");
  h.set("X-QuillFen-Cache", tag);
  h.set("Content-Length", format("%d", length));
}

// Held files from this size on are also kept where the kernel sends them
// from without a copy: their copying costs more than the extra system call.
constexpr size_t kSendableFrom = 64 << 10;

// An index entry for a file read from (or just written to) the content
// directory, with the head of its hit answers made once.
std::shared_ptr<HitIndex::Entry> hitEntry(std::shared_ptr<const std::string> body, std::string ctype,
                                          HitIndex::Stamp stamp) {
  auto entry = std::make_shared<HitIndex::Entry>();
  if (body->size() >= kSendableFrom) entry->sendable = SendableBytes::copyOf(*body);
  Headers headers;
  setFileHeaders(headers, ctype, "hit", body->size());
  entry->head = std::make_shared<const std::string>(responseHead(200, headers, std::to_string(body->size())));
  entry->body = std::move(body);
  entry->contentType = std::move(ctype);
  entry->stamp = stamp;
  return entry;
}

void writeHit(const Request& r, Response& w, const HitIndex::Entry& entry) {
  writeBody(r, w, entry.body, entry.contentType, "hit");
  w.readyHead = entry.head;
  if (w.sharedBody) w.sendableBody = entry.sendable;
}

enum class Cached { answered, absent, unreadable };

// Answers `p` from `content` when the file is cached there: from memory when
// the hit index holds it, else from the disk (filling the index). `absent`:
// the file is not in the directory; `unreadable`: it is, but could not be
// read.
Cached serveCached(ServedContent& content, const Request& r, Response& w, const std::string& p) {
  if (auto entry = content.hits.find(p)) {
    writeHit(r, w, *entry);
    return Cached::answered;
  }
  std::string full = contentFilePath(content.dir, p);
  if (!within(content.dir, full)) {
    httpError(w, "bad path", 400);
    return Cached::answered;
  }
  // Looked up before the read: a change after it is seen at the next check.
  HitIndex::Stamp stamp = content.hits.stampOf(p);
  if (!stamp.file) return Cached::absent;
  CachedFile cached = readCached(full);
  if (!cached.found) return Cached::unreadable;
  auto entry = hitEntry(std::make_shared<const std::string>(std::move(cached.data)), std::move(cached.contentType),
                        stamp);
  content.hits.put(p, entry);
  writeHit(r, w, *entry);
  return Cached::answered;
}

// Answers `p` through the upstream, with the fetch shared by every request
// for it meanwhile.
asio::awaitable<void> serveFetched(Shim& shim, asio::any_io_executor blocking, std::shared_ptr<ServedContent> content,
                                   const Request& r, Response& w, std::string p) {
  FetchedFile fetched = co_await fetchAndStore(shim, blocking, content, p);
  if (fetched.err) {
    httpError(w, "上游不可达，且本地无缓存：" + fetched.err.text(), 502);
  } else if (fetched.status == 200) {
    writeBody(r, w, fetched.body, fetched.ctype, "miss");
  } else if (!fetched.body->empty()) {
    writeBody(r, w, fetched.body, fetched.ctype, "upstream");
  } else {
    httpError(w, format("上游返回 %d，且本地无缓存", fetched.status), 502);
  }
}

// A file that is not cached: until the first version check ends, the version
// it downloads might soon hold it, so the request waits for that a moment
// (however the client fares), then answers from the content active by then.
asio::awaitable<void> waitThenServe(Shim& shim, asio::any_io_executor blocking, const Request& r, Response& w,
                                    std::string p) {
  co_await shim.syncControl().readyWithin(kReadyWait);
  std::shared_ptr<ServedContent> content = shim.content();
  if (serveCached(*content, r, w, p) == Cached::answered) co_return;
  co_await serveFetched(shim, blocking, content, r, w, p);
}

// Stores a fetched file into the content directory only while it is still
// the active one and no swap of it runs, then holds it in memory; the answer
// is the same either way.
void storeIfActive(Shim& shim, ServedContent& content, const std::string& p, const FetchedFile& file) {
  Shim::StorePermit permit = shim.permitStore(content.dir);
  if (!permit.allowed()) return;
  if (Error err = storeTo(content.dir, p, *file.body, file.ctype)) {
    shim.log().printf("写缓存失败 %s：%v", p, err);
    return;
  }
  content.hits.put(p, hitEntry(file.body, storedContentType(p, file.ctype), content.hits.stampOf(p)));
}

}  // namespace

Handler::Later handleFile(Shim& shim, const asio::any_io_executor& blocking, const Request& r, Response& w) {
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
  if (!safePath(p)) {
    httpError(w, "bad path", 400);
    return std::nullopt;
  }
  // One copy of the active content for the answer, even if a version switch
  // happens meanwhile.
  std::shared_ptr<ServedContent> content = shim.content();
  switch (serveCached(*content, r, w, p)) {
    case Cached::answered:
      return std::nullopt;
    case Cached::unreadable:
      return serveFetched(shim, blocking, std::move(content), r, w, std::move(p));
    case Cached::absent:
      break;
  }
  return waitThenServe(shim, blocking, r, w, std::move(p));
}

asio::awaitable<FetchedFile> fetchAndStore(Shim& shim, asio::any_io_executor blocking,
                                           std::shared_ptr<ServedContent> content, std::string p) {
  // Another request fetching this file meanwhile shares its outcome, however
  // long it takes (the fetch itself is bounded by kFillTimeout).
  co_return co_await shim.flights().run(content->dir + "|" + p, [&]() -> asio::awaitable<FetchedFile> {
    ScopedContext ctx = withTimeout(shim.lifetime(), kFillTimeout);
    FetchResult res = co_await awaitReport<FetchResult>([&](auto report) { shim.startFetch(ctx, p, report); });
    FetchedFile file{std::make_shared<const std::string>(std::move(res.body)), std::move(res.contentType),
                     res.status, res.err};
    if (!res.err && res.status == 200) {
      co_await runOn(blocking, [&] { storeIfActive(shim, *content, p, file); });
    }
    co_return file;
  });
}

void writeBody(const Request& r, Response& w, std::shared_ptr<const std::string> body, std::string_view ctype,
               std::string_view tag) {
  setFileHeaders(w.headers, ctype, tag, body->size());
  w.status = 200;
  // A HEAD answer announces the length and carries no bytes.
  w.body.clear();
  w.sharedBody.reset();
  w.sendableBody.reset();
  w.readyHead.reset();
  if (r.method != "HEAD") w.sharedBody = std::move(body);
}

}  // namespace pw
