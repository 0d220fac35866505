#include "cache/file_serving.h"

#include <utility>

#include "base/async.h"
#include "base/path_rules.h"
#include "cache/active_version.h"
#include "cache/layout.h"
#include "cache/listed_bytes.h"
#include "cache/store.h"
#include "cache/store_permits.h"
#include "cache/sync_control.h"
#include "cache/release_trust.h"
#include "cache/upstream.h"
#include "cache/version_files.h"
#include "platform/fs.h"
#include "platform/sendable_file.h"

namespace pw {
namespace {

namespace asio = boost::asio;
using Kind = FileAnswer::Kind;

FileAnswer badPath() { return FileAnswer::refusal(Kind::badPath); }

}  // namespace

// What the disk holds for a path: the file read (and held, when it may be),
// no file at all, or a file that could not be read.
struct FileServing::DiskLook {
  enum class State { found, absent, unreadable };
  State state = State::absent;
  std::shared_ptr<const ServedFile> file;
};

FileLookup FileServing::serve(std::string p) {
  if (!safePath(p)) return badPath();
  // One copy of the active content for the whole answer, even if a version
  // switch happens meanwhile.
  std::shared_ptr<ServedContent> content = active_.content();
  HitIndex::Found found = content->hits.find(p);
  if (found.entry && found.freshness != HitIndex::Freshness::expired) {
    if (found.freshness == HitIndex::Freshness::due) lookLater(content, p, found.entry);
    FileAnswer answer = FileAnswer::of(Kind::hit, found.entry->file);
    if (content->open.wants(answer.file->size())) answer.sendFrom = openFileFor(content, p, found.entry);
    return answer;
  }
  if (!within(content->dir, contentFilePath(content->dir, p))) return badPath();
  return later(std::move(content), std::move(p), std::move(found.entry));
}

asio::awaitable<FileAnswer> FileServing::later(std::shared_ptr<ServedContent> content, std::string p,
                                               std::shared_ptr<const HitIndex::Entry> expired) {
  if (expired) {
    // Held, but its last look at the disk is too old to answer from it.
    HitIndex::Stamp now = co_await runOn(pool_, [&] { return content->hits.stampOf(p); });
    if (content->hits.confirm(p, expired, now)) co_return FileAnswer::of(Kind::hit, expired->file);
  }
  if (!control_.isReady()) {
    DiskLook first = co_await look(content, p);
    if (first.state == DiskLook::State::found) co_return FileAnswer::of(Kind::hit, first.file);
    if (first.state == DiskLook::State::absent) {
      // The first check may bring a version that holds the file; the client
      // going away does not cut the wait short.
      co_await control_.readyWithin(kReadyWait);
      content = active_.content();
    }
  }
  co_return co_await shared(std::move(content), std::move(p));
}

asio::awaitable<FileAnswer> FileServing::shared(std::shared_ptr<ServedContent> content, std::string p) {
  const std::string key = content->dir + "|" + p;
  FlightGroup<FileAnswer>::Work work = [this, content, p]() -> asio::awaitable<FileAnswer> {
    DiskLook found = co_await look(content, p);
    if (found.state == DiskLook::State::found) co_return FileAnswer::of(Kind::hit, found.file);
    co_return co_await fill(content, p);
  };
  co_return co_await flights_.run(key, work);
}

asio::awaitable<FileServing::DiskLook> FileServing::look(std::shared_ptr<ServedContent> content, std::string p) {
  co_return co_await runOn(pool_, [&]() -> DiskLook {
    const VersionFiles& files = *content->files;
    const ReleaseFile* listed = files.entry(p);
    // A path that the trusted release does not list is none of the add-in's.
    if (trust_.trusts() && files.release() && !listed) return DiskLook{DiskLook::State::absent, nullptr};
    DiskLook found = readFromDisk(*content, p, listed);
    // A listed file of a complete version that is not as it was stored:
    // the next check brings the version's own copy.
    if (found.state != DiskLook::State::found && !content->version.empty() && files.lists(p)) {
      content->repairDue.store(true);
    }
    return found;
  });
}

FileServing::DiskLook FileServing::readFromDisk(ServedContent& content, const std::string& p,
                                                const ReleaseFile* listed) {
  using State = DiskLook::State;
  // Looked at before the read: a change after it is seen at the next look.
  HitIndex::Stamp stamp = content.hits.stampOf(p);
  if (!stamp.file) return DiskLook{State::absent, nullptr};
  const std::string full = contentFilePath(content.dir, p);
  // Never through a folder replaced by a link: it could lead out of the cache.
  if (fs::linkBetween(content.dir, full)) return DiskLook{State::unreadable, nullptr};
  if (!content.hits.holds(stamp.fileInfo.size)) {
    // Too big to hold: checked once for what the disk shows now, then sent
    // from the file itself, opened for this answer (and those that share
    // it) only.
    if (listed && !content.wasVerified(p, stamp)) {
      auto [bytes, err] = fs::readRegularFile(full, listed->size);
      if (err) return DiskLook{isNotExist(err) ? State::absent : State::unreadable, nullptr};
      if (checkListedBytes(*listed, bytes) || !(content.hits.stampOf(p) == stamp)) {
        return DiskLook{State::unreadable, nullptr};
      }
      content.verified(p, stamp);
    }
    auto [opened, err] = SendableFile::open(full);
    if (err) return DiskLook{isNotExist(err) ? State::absent : State::unreadable, nullptr};
    if (listed && opened->size() != listed->size) return DiskLook{State::unreadable, nullptr};
    return DiskLook{State::found, ServedFile::open(std::move(opened), readContentType(full))};
  }
  CachedFile cached = readCached(full);
  if (!cached.found) return DiskLook{State::unreadable, nullptr};
  if (listed && checkListedBytes(*listed, cached.data)) return DiskLook{State::unreadable, nullptr};
  auto file =
      ServedFile::make(std::make_shared<const std::string>(std::move(cached.data)), std::move(cached.contentType));
  content.hits.put(p, file, stamp);
  return DiskLook{State::found, std::move(file)};
}

asio::awaitable<FileAnswer> FileServing::fill(std::shared_ptr<ServedContent> content, std::string p) {
  const ReleaseFile* listed = content->files->entry(p);
  if (trust_.trusts() && !listed) co_return FileAnswer::refusal(Kind::notInRelease);
  FetchOptions options;
  if (trust_.trusts()) options.bodyLimit = listed->size;  // one byte more tells a longer file
  // The service's own context, not the request's: the fill runs to its end
  // (bounded) even when the client that started it has gone away.
  FetchResult res;
  {
    ScopedContext ctx = withTimeout(lifetime_, kUpstreamExchangeLimit);
    res = co_await upstream_.get(ctx, p, options);
  }
  Error mismatch;
  if (listed && !res.err && res.status == 200) {
    mismatch = co_await runOn(pool_, [&] { return checkListedBytes(*listed, res.body); });
  }
  std::string ctype = res.contentType;
  auto bytes = std::make_shared<const std::string>(std::move(res.body));
  const Fetched judged = judge(*content, p, res, bytes, mismatch);
  if (judged.storable) co_await keep(std::move(content), std::move(p), std::move(bytes), std::move(ctype));
  co_return judged.answer;
}

// What a fill answers with what the upstream gave for `p`, and whether it
// may be stored into `content`'s directory.
FileServing::Fetched FileServing::judge(const ServedContent& content, const std::string& p, const FetchResult& res,
                                        const std::shared_ptr<const std::string>& bytes, const Error& mismatch) const {
  if (res.err) return {FileAnswer::refusal(Kind::upstreamUnreachable, res.err), false};
  if (res.status != 200) {
    // Relayed only where the release need not vouch for every byte.
    if (bytes->empty() || trust_.trusts()) return {FileAnswer::refusal(Kind::upstreamEmpty, Error(), res.status), false};
    return {FileAnswer::of(Kind::upstream, ServedFile::make(bytes, res.contentType)), false};
  }
  auto as = [&](Kind kind, bool storable) { return Fetched{FileAnswer::of(kind, ServedFile::make(bytes, res.contentType)), storable}; };
  const VersionFiles& files = *content.files;
  if (files.entry(p)) {
    if (!mismatch) return as(Kind::miss, true);
    if (trust_.trusts()) return {FileAnswer::refusal(Kind::notAsListed, mismatch), false};
    return as(Kind::upstream, false);  // not the version's bytes
  }
  if (content.version.empty()) return as(Kind::miss, true);  // "live" holds whatever was asked for
  // A complete version holds only what is known to be its own: with a
  // manifest, what it lists; without one, what its list left out.
  if (files.release() || !files.known()) return as(Kind::miss, false);
  if (files.lists(p)) return as(Kind::upstream, false);  // may be another version's copy
  return as(Kind::miss, true);
}

asio::awaitable<void> FileServing::keep(std::shared_ptr<ServedContent> content, std::string p,
                                        std::shared_ptr<const std::string> bytes, std::string ctype) {
  // Fetched for a directory that a switch has replaced meanwhile: served,
  // but neither held nor stored.
  if (active_.content() != content) co_return;
  // Held at once, so that the next request is a hit, not a second fetch;
  // the store follows on the pool.
  auto entry = content->hits.putPending(p, ServedFile::make(bytes, storedContentType(p, ctype)));
  if (entry) {
    detached_.post(pool_, [this, content, p, entry, bytes, ctype] { store(*content, p, entry, *bytes, ctype); });
    co_return;
  }
  // Too big to hold: the answer waits for the store, so that a request
  // after it finds the file on the disk instead of fetching it again.
  co_await runOn(pool_, [&] { store(*content, p, nullptr, *bytes, ctype); });
}

void FileServing::store(ServedContent& content, const std::string& p,
                        const std::shared_ptr<const HitIndex::Entry>& entry, const std::string& bytes,
                        const std::string& ctype) {
  // Only into the active directory, and never while a swap of it runs; the
  // permit is held across the whole store.
  StorePermits::Permit permit = permits_.acquire(content.dir);
  if (!permit.allowed() || active_.content()->dir != content.dir) {
    if (entry) content.hits.settle(p, entry, nullptr);
    return;
  }
  Error err = layout_.refuseLinked(content.dir);
  if (!err) err = storeTo(content.dir, p, bytes, ctype);
  if (err) {
    log_.printf("写缓存失败 %s：%v", p, err);
    if (entry) content.hits.settle(p, entry, nullptr);
    return;
  }
  if (entry) {
    const HitIndex::Stamp stored = content.hits.stampOf(p);
    content.hits.settle(p, entry, &stored);
  }
}

std::shared_ptr<const SendableFile> FileServing::openFileFor(const std::shared_ptr<ServedContent>& content,
                                                             const std::string& p,
                                                             const std::shared_ptr<const HitIndex::Entry>& entry) {
  const uint64_t id = entry->file->id;
  if (auto file = content->open.find(p, id)) return file;
  // Opened in the background for a file asked for again, once its store is
  // on the disk; this answer goes from memory.
  if (entry->pending || entry->uses.fetch_add(1) == 0 || !content->open.beginOpen(p, id)) return nullptr;
  detached_.post(pool_, [content, p, entry, id] {
    auto [file, err] = SendableFile::open(contentFilePath(content->dir, p));
    // Only the file that the held bytes were read from: what the disk shows
    // after the open is what they rest on.
    if (!err && file->size() == entry->file->size() && content->hits.stampOf(p) == entry->stamp) {
      content->open.put(p, id, std::move(file));
    } else {
      content->open.abandon(p);
    }
  });
  return nullptr;
}

void FileServing::lookLater(std::shared_ptr<ServedContent> content, std::string p,
                            std::shared_ptr<const HitIndex::Entry> entry) {
  if (entry->looking.exchange(true)) return;  // one look at a time
  detached_.post(pool_, [content = std::move(content), p = std::move(p), entry = std::move(entry)] {
    content->hits.confirm(p, entry, content->hits.stampOf(p));
    entry->looking.store(false);
  });
}

}  // namespace pw
