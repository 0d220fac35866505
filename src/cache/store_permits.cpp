/*
 * Counts the stores under way per directory, so that a swap can refuse new ones and wait out the
 * rest.
 */
#include "cache/store_permits.h"

namespace pw {

StorePermits::Permit StorePermits::acquire(const std::string& dir) {
  MutexLock lock(mu_);
  if (swappingDir_ == dir) return Permit();
  ++held_[dir];
  return Permit(this, dir);
}

StorePermits::Permit::~Permit() {
  if (owner_) owner_->release(dir_);
}

void StorePermits::release(const std::string& dir) {
  {
    MutexLock lock(mu_);
    auto it = held_.find(dir);
    // beginSwap() waits for the entry to be gone, so a count of zero must not stay behind.
    if (--it->second == 0) held_.erase(it);
  }
  released_.notifyAll();
}

void StorePermits::beginSwap(const std::string& dir) {
  MutexLock lock(mu_);
  // Set before the wait, so that the count for `dir` can only fall.
  swappingDir_ = dir;
  while (held_.find(dir) != held_.end()) released_.wait(lock);
}

void StorePermits::endSwap() {
  MutexLock lock(mu_);
  swappingDir_.clear();
}

}  // namespace pw
