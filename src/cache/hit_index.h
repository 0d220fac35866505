#ifndef PW_CACHE_HIT_INDEX_H_
#define PW_CACHE_HIT_INDEX_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/mutex.h"
#include "cache/served_file.h"
#include "platform/fs.h"

namespace pw {

// The longest a file changed on disk behind the program's back (by another
// process; this program writes only through its stores) is still served as
// it was: every answer from a held file rests on a look at the disk at most
// this old.
inline constexpr std::chrono::seconds kHitRecheck{2};

// The cached files of one content directory held in memory: request path ->
// the file's bytes and content type, with the stamp of the disk look they
// rest on, so that a hit costs no file-system call. Filled on a file's first
// read and by a fill at once (the file's store follows; until it is on the
// disk the entry is pending and needs no look). A version switch brings a
// new, empty index with the new directory.
//
// Bounded: a file over `entryLimit` bytes is not held, and the oldest
// entries make room when `budget` bytes are held; each byte counts once.
//
// Thread safety: the table is guarded by `mu_`, held shared to look up and
// exclusively to change; no file work is done here at all, the caller looks
// at the disk (on a thread that may wait) and reports what it found.
class HitIndex {
 public:
  struct Limits {
    size_t budget = 64u << 20;
    size_t entryLimit = 8u << 20;
    // Entries rest on a look at most this old (see kHitRecheck); a new look
    // is due at half of it, while the entry still serves.
    std::chrono::nanoseconds recheck = kHitRecheck;
  };

  // What looks at a file and at its companion found: equal stamps mean
  // neither was replaced, changed or removed in between.
  struct Stamp {
    bool file = false;  // the file exists and is no directory
    fs::FileInfo fileInfo;
    bool meta = false;  // the companion exists
    fs::FileInfo metaInfo;
    bool operator==(const Stamp& other) const;
  };

  struct Entry {
    std::shared_ptr<const ServedFile> file;
    Stamp stamp;  // the disk as it was looked at before the read (or after the store)
    bool pending = false;  // its store is still under way: nothing to look at yet
    // When the disk was last found as stamped (steady clock ticks), and
    // whether a look is under way.
    mutable std::atomic<Clock::rep> checked{0};
    mutable std::atomic<bool> looking{false};
    // Answers given from it so far (OpenFiles keeps files that are asked
    // for again).
    mutable std::atomic<uint32_t> uses{0};
  };

  // How far a found entry may be trusted.
  enum class Freshness {
    fresh,    // answer from it
    due,      // answer from it, and look at the disk once meanwhile
    expired,  // look at the disk first
  };
  struct Found {
    std::shared_ptr<const Entry> entry;  // null when none is held
    Freshness freshness = Freshness::fresh;
  };

  explicit HitIndex(std::string dir) : HitIndex(std::move(dir), Limits()) {}
  HitIndex(std::string dir, Limits limits) : dir_(std::move(dir)), limits_(limits) {}
  HitIndex(const HitIndex&) = delete;
  HitIndex& operator=(const HitIndex&) = delete;

  const std::string& dir() const { return dir_; }
  const Limits& limits() const { return limits_; }
  // Whether a file of `size` bytes may be held at all.
  bool holds(uint64_t size) const { return size <= limits_.entryLimit && size <= limits_.budget; }

  // The entry held for request path `p` and how fresh it is.
  Found find(const std::string& p) const EXCLUDES(mu_);

  // Holds `file`, read after a look that found `stamp`, for `p` in place of
  // any other; its look counts from now. Null when the file is not held
  // (over the entry limit).
  std::shared_ptr<const Entry> put(const std::string& p, std::shared_ptr<const ServedFile> file, Stamp stamp)
      EXCLUDES(mu_);
  // Holds `file` for `p` while its store is under way.
  std::shared_ptr<const Entry> putPending(const std::string& p, std::shared_ptr<const ServedFile> file)
      EXCLUDES(mu_);
  // The store of a pending entry ended: with the stamp the disk shows now,
  // or (failed) none, when the entry goes. Nothing changes when `entry` is no
  // longer the one held for `p`.
  void settle(const std::string& p, const std::shared_ptr<const Entry>& entry, const Stamp* stored) EXCLUDES(mu_);

  // A look at the disk for `entry` found `now`: the entry stays (its look
  // counts from now) when nothing changed, else it goes. True when it stays.
  bool confirm(const std::string& p, const std::shared_ptr<const Entry>& entry, const Stamp& now) EXCLUDES(mu_);

  // Looks at request path `p`'s file and companion in this directory. Blocks
  // on the disk: never on an I/O thread.
  Stamp stampOf(const std::string& p) const;

  // Bytes of the bodies held, and the number of entries.
  size_t bytes() const EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  struct Slot {
    std::shared_ptr<const Entry> entry;
    std::list<std::string>::iterator age;  // the key's place in `order_`
  };

  std::shared_ptr<const Entry> hold(const std::string& p, std::shared_ptr<Entry> entry) EXCLUDES(mu_);
  void dropLocked(std::unordered_map<std::string, Slot>::iterator it) REQUIRES(mu_);

  const std::string dir_;
  const Limits limits_;

  mutable SharedMutex mu_;
  std::unordered_map<std::string, Slot> entries_ GUARDED_BY(mu_);
  std::list<std::string> order_ GUARDED_BY(mu_);  // keys, oldest first
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace pw

#endif  // PW_CACHE_HIT_INDEX_H_
