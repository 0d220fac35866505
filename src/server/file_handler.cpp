#include "server/file_handler.h"

#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/path_rules.h"
#include "base/strings.h"
#include "cache/store.h"
#include "platform/fs.h"

namespace pw {
namespace {

// Stores a fetched file into `dir` only while it is still the active
// directory and no swap of it runs; the answer is the same either way.
void storeIfActive(Shim& shim, const std::string& dir, const std::string& p, const std::string& body,
                   const std::string& ctype) {
  Shim::StorePermit permit = shim.permitStore(dir);
  if (!permit.allowed()) return;
  if (Error err = storeTo(dir, p, body, ctype)) shim.log().printf("写缓存失败 %s：%v", p, err);
}

}  // namespace

void handleFile(Shim& shim, const Request& r, Response& w) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.headers.set("Allow", "GET, HEAD");
    httpError(w, "method not allowed", 405);
    return;
  }
  std::string p = r.path;
  if (p.empty() || p == "/") p = "/index.html";
  if (p.starts_with("/api/") || p.starts_with("/__")) {
    httpError(w, "404 page not found", 404);
    return;
  }
  if (!safePath(p)) {
    httpError(w, "bad path", 400);
    return;
  }
  // Until the first version check ends, a miss might soon be served by the
  // version it downloads; give it a moment.
  if (!cacheHas(shim, p)) waitReady(shim);
  servePath(shim, r, w, p);
}

void waitReady(Shim& shim) { shim.syncControl().waitReady(kReadyWait); }

bool cacheHas(Shim& shim, const std::string& p) {
  std::string dir = shim.active().second;
  auto [info, err] = fs::stat(contentFilePath(dir, p));
  return !err && !info.isDir;
}

void servePath(Shim& shim, const Request& r, Response& w, const std::string& p) {
  // One copy of the active directory for the whole request, even if a
  // version switch happens meanwhile.
  std::string dir = shim.active().second;
  std::string full = contentFilePath(dir, p);
  if (!within(dir, full)) {
    httpError(w, "bad path", 400);
    return;
  }
  CachedFile cached = readCached(full);
  if (cached.found) {
    writeBody(r, w, std::make_shared<const std::string>(std::move(cached.data)), cached.contentType, "hit");
    return;
  }
  FetchedFile fetched = fetchAndStore(shim, p, dir);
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

FetchedFile fetchAndStore(Shim& shim, const std::string& p, const std::string& dir) {
  // Another request fetching this file meanwhile shares its outcome, however
  // long it takes (the fetch itself is bounded by kFillTimeout).
  return shim.flights().run(dir + "|" + p, [&] {
    ScopedContext ctx = withTimeout(Context::background(), kFillTimeout);
    FetchResult res = shim.fetch(ctx, p);
    FetchedFile file{std::make_shared<const std::string>(std::move(res.body)), std::move(res.contentType),
                     res.status, res.err};
    if (!res.err && res.status == 200) storeIfActive(shim, dir, p, *file.body, file.ctype);
    return file;
  });
}

void writeBody(const Request& r, Response& w, std::shared_ptr<const std::string> body, std::string_view ctype,
               std::string_view tag) {
  w.headers.set("Content-Type", trimSpace(ctype).empty() ? std::string_view("application/octet-stream") : ctype);
  w.headers.set("Cache-Control", "no-store");
  w.headers.set("X-QuillFen-Cache", tag);
  w.headers.set("Content-Length", format("%d", body->size()));
  w.status = 200;
  // A HEAD answer announces the length and carries no bytes.
  w.body.clear();
  w.sharedBody.reset();
  if (r.method != "HEAD") w.sharedBody = std::move(body);
}

}  // namespace pw
