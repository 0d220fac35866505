#ifndef PW_CACHE_HIT_INDEX_H_
#define PW_CACHE_HIT_INDEX_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/mutex.h"
#include "platform/fs.h"
#include "platform/sendable_bytes.h"

namespace pw {

// The cached files of one content directory, held in memory: request path ->
// the file's bytes, its content type and a ready-made response head, so that
// a hit costs no file-system call and no copy of the bytes. Filled on a
// file's first read and by the store after a miss; a version switch brings a
// new, empty index with the new directory.
//
// Only this program writes into an active content directory, but another
// process may change or remove a file there: an entry whose files were last
// looked at `recheckAfter` ago or more is looked at again (one lookup of the
// file and one of its companion) before it is used, and dropped when either
// has changed. A change is thus seen within twice `recheckAfter`.
//
// Bounded: a file over `entryLimit` bytes is not held (it is read per
// request), and the oldest entries make room when `budget` bytes are held.
//
// Thread safety: the table is guarded by `mu_`, held shared to look up and
// exclusively to change; no file work is done under it. An entry is immutable
// but for the time of its last look, which is atomic.
class HitIndex {
 public:
  struct Limits {
    size_t budget = 64u << 20;
    size_t entryLimit = 8u << 20;
    std::chrono::nanoseconds recheckAfter = std::chrono::seconds(1);
  };

  // What lookups of a file and of its companion found: equal stamps mean
  // neither was replaced, changed or removed in between.
  struct Stamp {
    bool file = false;  // the file exists and is no directory
    fs::FileInfo fileInfo;
    bool meta = false;  // the companion exists
    fs::FileInfo metaInfo;
    bool operator==(const Stamp& other) const;
  };

  struct Entry {
    std::shared_ptr<const std::string> body;
    // The same bytes where the kernel sends them from without a copy (large
    // files, where the platform has such a place); counts against the budget.
    std::shared_ptr<const SendableBytes> sendable;
    std::string contentType;
    // The response head for this file, made once by whoever fills the entry.
    std::shared_ptr<const std::string> head;
    // The files as they were looked up before they were read (or after they
    // were written).
    Stamp stamp;
    // When the files were last found unchanged (steady clock ticks).
    mutable std::atomic<Clock::rep> checked{0};
  };

  explicit HitIndex(std::string dir) : HitIndex(std::move(dir), Limits()) {}
  HitIndex(std::string dir, Limits limits) : dir_(std::move(dir)), limits_(limits) {}
  HitIndex(const HitIndex&) = delete;
  HitIndex& operator=(const HitIndex&) = delete;

  const std::string& dir() const { return dir_; }

  // The entry for request path `p`; null when none is held or its files have
  // changed since it was filled (it is then dropped).
  std::shared_ptr<const Entry> find(const std::string& p) EXCLUDES(mu_);

  // Holds `entry` for `p` in place of any other, unless its body is over the
  // entry limit; its last look counts from now. An entry costs its body's
  // bytes, twice when it also holds them as sendable bytes.
  void put(const std::string& p, std::shared_ptr<Entry> entry) EXCLUDES(mu_);

  // The stamp of request path `p`'s file and companion in this directory now.
  Stamp stampOf(const std::string& p) const;

  // Bytes of the bodies held, and the number of entries.
  size_t bytes() const EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  struct Slot {
    std::shared_ptr<const Entry> entry;
    std::list<std::string>::iterator age;  // the key's place in `order_`
  };

  void dropLocked(std::unordered_map<std::string, Slot>::iterator it) REQUIRES(mu_);
  static size_t costOf(const Entry& entry);

  const std::string dir_;
  const Limits limits_;

  mutable SharedMutex mu_;
  std::unordered_map<std::string, Slot> entries_ GUARDED_BY(mu_);
  std::list<std::string> order_ GUARDED_BY(mu_);  // keys, oldest first
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace pw

#endif  // PW_CACHE_HIT_INDEX_H_
