/*
 * Keeps cached files in memory under their request paths and judges from the age of the last disk
 * look whether one may still answer. Entries come in through put or putPending, which both end in
 * hold, where the oldest make room. Settle later replaces or removes a pending entry, and confirm
 * renews or removes a stamped one. Entries are shared pointers, so an answer under way keeps its
 * bytes after the table has dropped them.
 */
#include "cache/hit_index.h"

#include <utility>

#include "cache/layout.h"
#include "cache/store.h"

namespace pw {
namespace {

bool sameFile(const fs::FileInfo& a, const fs::FileInfo& b) {
  return a.isDir == b.isDir && a.size == b.size && a.modified == b.modified && a.id == b.id;
}

Clock::rep ticksNow() { return Clock::now().time_since_epoch().count(); }

Clock::rep ticksOf(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Clock::duration>(d).count(); }

}  // namespace

bool HitIndex::Stamp::operator==(const Stamp& other) const {
  // The details count only where the flag is set, so two stamps that both lack a companion are
  // equal whatever metaInfo holds.
  return file == other.file && meta == other.meta && (!file || sameFile(fileInfo, other.fileInfo)) &&
         (!meta || sameFile(metaInfo, other.metaInfo));
}

HitIndex::Found HitIndex::find(const std::string& p) const {
  Found found;
  {
    ReaderLock lock(mu_);
    auto it = entries_.find(p);
    if (it == entries_.end()) return found;
    found.entry = it->second.entry;
  }
  // A pending entry has no stamp to compare with, so it stays at the default, fresh, whatever its
  // age.
  if (found.entry->pending) return found;
  const Clock::rep age = ticksNow() - found.entry->checked.load(std::memory_order_relaxed);
  // With the default recheck of 2 s, an entry is fresh below 1 s, due from 1 s and expired from 2
  // s.
  const Clock::rep limit = ticksOf(limits_.recheck);
  if (age >= limit) {
    found.freshness = Freshness::expired;
  } else if (age >= limit / 2) {
    found.freshness = Freshness::due;
  }
  return found;
}

std::shared_ptr<const HitIndex::Entry> HitIndex::put(const std::string& p, std::shared_ptr<const ServedFile> file,
                                                     Stamp stamp) {
  auto entry = std::make_shared<Entry>();
  entry->file = std::move(file);
  entry->stamp = stamp;
  return hold(p, std::move(entry));
}

std::shared_ptr<const HitIndex::Entry> HitIndex::putPending(const std::string& p,
                                                            std::shared_ptr<const ServedFile> file) {
  auto entry = std::make_shared<Entry>();
  entry->file = std::move(file);
  entry->pending = true;
  return hold(p, std::move(entry));
}

void HitIndex::settle(const std::string& p, const std::shared_ptr<const Entry>& entry, const Stamp* stored) {
  std::shared_ptr<Entry> next;
  // Readers use entries without the lock, so the stamp goes into a new entry instead of being
  // written into the shared one.
  if (stored) {
    next = std::make_shared<Entry>();
    next->file = entry->file;
    next->stamp = *stored;
    next->checked.store(ticksNow(), std::memory_order_relaxed);
  }
  WriterLock lock(mu_);
  auto it = entries_.find(p);
  // Compares the pointer, not just the path: a newer entry for the same path must not be undone by
  // the end of an older store.
  if (it == entries_.end() || it->second.entry != entry) return;
  if (next) {
    it->second.entry = std::move(next);  // the same bytes: the cost stays
  } else {
    dropLocked(it);
  }
}

bool HitIndex::confirm(const std::string& p, const std::shared_ptr<const Entry>& entry, const Stamp& now) {
  // The unchanged case needs no table lock, since `checked` is atomic.
  if (now == entry->stamp) {
    entry->checked.store(ticksNow(), std::memory_order_relaxed);
    return true;
  }
  WriterLock lock(mu_);
  auto it = entries_.find(p);
  if (it != entries_.end() && it->second.entry == entry) dropLocked(it);
  return false;
}

HitIndex::Stamp HitIndex::stampOf(const std::string& p) const {
  const std::string full = contentFilePath(dir_, p);
  Stamp stamp;
  auto [info, err] = fs::stat(full);
  stamp.file = !err && !info.isDir;
  if (stamp.file) stamp.fileInfo = info;
  auto [metaInfo, metaErr] = fs::stat(Layout::companionOf(full));
  stamp.meta = !metaErr;
  if (stamp.meta) stamp.metaInfo = metaInfo;
  return stamp;
}

size_t HitIndex::bytes() const {
  ReaderLock lock(mu_);
  return bytes_;
}

size_t HitIndex::size() const {
  ReaderLock lock(mu_);
  return entries_.size();
}

std::shared_ptr<const HitIndex::Entry> HitIndex::hold(const std::string& p, std::shared_ptr<Entry> entry) {
  const size_t size = entry->file->size();
  if (!holds(size)) return nullptr;
  entry->checked.store(ticksNow(), std::memory_order_relaxed);
  std::shared_ptr<const Entry> held = entry;

  WriterLock lock(mu_);
  // The old entry goes first, so that its bytes don't count against the budget and `order_` names
  // each path once. Age is the time of insertion; hits don't renew it.
  if (auto it = entries_.find(p); it != entries_.end()) dropLocked(it);
  while (bytes_ + size > limits_.budget && !order_.empty()) dropLocked(entries_.find(order_.front()));
  order_.push_back(p);
  entries_.emplace(p, Slot{held, std::prev(order_.end())});
  bytes_ += size;
  return held;
}

void HitIndex::dropLocked(std::unordered_map<std::string, Slot>::iterator it) {
  // The size and the list position are read through `it`, so the table entry has to be erased
  // last.
  bytes_ -= it->second.entry->file->size();
  order_.erase(it->second.age);
  entries_.erase(it);
}

}  // namespace pw
