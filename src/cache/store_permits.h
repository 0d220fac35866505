#ifndef PW_CACHE_STORE_PERMITS_H_
#define PW_CACHE_STORE_PERMITS_H_

#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace pw {

// Keeps on-demand stores and version swaps of one content directory apart:
// while a directory is swapped no store into it may start, and the swap
// waits until the stores already under way have ended. Without it a store
// could recreate the directory between the two renames of a swap.
//
// Thread safety: every field is guarded by `mu_`, a leaf lock held for one
// look-up or change; the swap's wait releases it.
class StorePermits {
 public:
  // Leave for one store into `dir`, held across the whole store.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(other.owner_), dir_(std::move(other.dir_)) { other.owner_ = nullptr; }
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit();
    bool allowed() const { return owner_ != nullptr; }

   private:
    friend class StorePermits;
    Permit(StorePermits* owner, std::string dir) : owner_(owner), dir_(std::move(dir)) {}
    StorePermits* owner_ = nullptr;
    std::string dir_;
  };

  // A permit for `dir`, or none while `dir` is being swapped.
  [[nodiscard]] Permit acquire(const std::string& dir) EXCLUDES(mu_);

  // Stops new permits for `dir` and waits until every permit held for it has
  // ended; endSwap() lifts the stop. One swap at a time.
  void beginSwap(const std::string& dir) EXCLUDES(mu_);
  void endSwap() EXCLUDES(mu_);

 private:
  void release(const std::string& dir) EXCLUDES(mu_);

  Mutex mu_;
  CondVar released_;
  std::string swappingDir_ GUARDED_BY(mu_);                    // "" when no swap runs
  std::unordered_map<std::string, int> held_ GUARDED_BY(mu_);  // permits held per directory
};

}  // namespace pw

#endif  // PW_CACHE_STORE_PERMITS_H_
