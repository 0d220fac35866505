#ifndef PW_CACHE_OPEN_FILES_H_
#define PW_CACHE_OPEN_FILES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace pw {

class SendableFile;

// Held files of a middle size, also kept open, so that their answers leave
// from the file itself with the kernel's help (sendfile) instead of being
// copied out of memory for every request. Below that size a copy costs less
// than the extra system calls; above it, writing from memory moves the bytes
// faster than the kernel's file path does on loopback. Where an open file
// keeps its directory from being renamed or removed (Windows), nothing is
// kept open: a version switch must be able to move the active directory.
//
// Bounded: at most `capacity` files are open at once, those that an answer
// under way still sends from included; the oldest make room. Each open file
// belongs to one held file (its ServedFile's id): a file changed on disk is
// held anew and opened anew.
//
// Thread safety: the table is guarded by `mu_`, held shared to look up and
// exclusively to change; files are opened by the caller, on the blocking
// pool, never under the lock.
class OpenFiles {
 public:
  static constexpr uint64_t kFrom = 64u << 10;
  static constexpr uint64_t kUpTo = 1u << 20;

  // The platform's capacity by default: a few dozen, or none.
  OpenFiles();
  explicit OpenFiles(size_t capacity) : capacity_(capacity) {}
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;

  // Whether a held file of this size is sent from an open file here.
  bool wants(uint64_t size) const { return capacity_ > 0 && size >= kFrom && size <= kUpTo; }

  // The open file of request path `p` for the held file `heldId`; null when
  // none is open.
  std::shared_ptr<const SendableFile> find(const std::string& p, uint64_t heldId) const EXCLUDES(mu_);

  // Whether the caller should open `p` for `heldId` now: none is open or
  // being opened for it and there is room for one more. A true answer must
  // be followed by put() or abandon().
  bool beginOpen(const std::string& p, uint64_t heldId) EXCLUDES(mu_);
  // The open of beginOpen() succeeded with `file`, or was given up.
  void put(const std::string& p, uint64_t heldId, std::shared_ptr<const SendableFile> file) EXCLUDES(mu_);
  void abandon(const std::string& p) EXCLUDES(mu_);

  // Files open now, those still being sent included.
  size_t openNow() const { return static_cast<size_t>(alive_->load()); }

 private:
  struct Slot {
    uint64_t heldId = 0;
    std::shared_ptr<const SendableFile> file;  // null while being opened
  };

  // Whether the open files and those being opened fill the capacity.
  bool fullLocked() const REQUIRES(mu_);
  void evictOldestLocked() REQUIRES(mu_);

  const size_t capacity_;
  // Counts the open files wherever their last user is (the table or an
  // answer being sent); shared with them, as they may outlive the table.
  const std::shared_ptr<std::atomic<long>> alive_ = std::make_shared<std::atomic<long>>(0);

  mutable SharedMutex mu_;
  std::unordered_map<std::string, Slot> slots_ GUARDED_BY(mu_);
  std::deque<std::string> order_ GUARDED_BY(mu_);  // paths with an open file, oldest first
  long opening_ GUARDED_BY(mu_) = 0;
};

}  // namespace pw

#endif  // PW_CACHE_OPEN_FILES_H_
