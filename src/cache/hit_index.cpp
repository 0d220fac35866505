#include "cache/hit_index.h"

#include <utility>

#include "cache/store.h"

namespace pw {
namespace {

bool sameFile(const fs::FileInfo& a, const fs::FileInfo& b) {
  return a.isDir == b.isDir && a.size == b.size && a.modified == b.modified && a.id == b.id;
}

}  // namespace

bool HitIndex::Stamp::operator==(const Stamp& other) const {
  return file == other.file && meta == other.meta && (!file || sameFile(fileInfo, other.fileInfo)) &&
         (!meta || sameFile(metaInfo, other.metaInfo));
}

std::shared_ptr<const HitIndex::Entry> HitIndex::find(const std::string& p) {
  std::shared_ptr<const Entry> entry;
  {
    ReaderLock lock(mu_);
    auto it = entries_.find(p);
    if (it == entries_.end()) return nullptr;
    entry = it->second.entry;
  }
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const Clock::rep recheck = std::chrono::duration_cast<Clock::duration>(limits_.recheckAfter).count();
  if (now - entry->checked.load(std::memory_order_relaxed) < recheck) return entry;

  if (stampOf(p) == entry->stamp) {
    entry->checked.store(now, std::memory_order_relaxed);
    return entry;
  }
  WriterLock lock(mu_);
  auto it = entries_.find(p);
  if (it != entries_.end() && it->second.entry == entry) dropLocked(it);
  return nullptr;
}

void HitIndex::put(const std::string& p, std::shared_ptr<Entry> entry) {
  const size_t size = costOf(*entry);
  if (entry->body->size() > limits_.entryLimit || size > limits_.budget) return;
  entry->checked.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);

  WriterLock lock(mu_);
  if (auto it = entries_.find(p); it != entries_.end()) dropLocked(it);
  while (bytes_ + size > limits_.budget && !order_.empty()) dropLocked(entries_.find(order_.front()));
  order_.push_back(p);
  entries_.emplace(p, Slot{std::move(entry), std::prev(order_.end())});
  bytes_ += size;
}

HitIndex::Stamp HitIndex::stampOf(const std::string& p) const {
  const std::string full = contentFilePath(dir_, p);
  Stamp stamp;
  auto [info, err] = fs::stat(full);
  stamp.file = !err && !info.isDir;
  if (stamp.file) stamp.fileInfo = info;
  auto [metaInfo, metaErr] = fs::stat(full + ".meta");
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

size_t HitIndex::costOf(const Entry& entry) {
  return entry.body->size() + (entry.sendable ? entry.sendable->size() : 0);
}

void HitIndex::dropLocked(std::unordered_map<std::string, Slot>::iterator it) {
  bytes_ -= costOf(*it->second.entry);
  order_.erase(it->second.age);
  entries_.erase(it);
}

}  // namespace pw
