#include "cache/store_permits.h"

namespace pw {

StorePermits::Permit StorePermits::acquire(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (swappingDir_ == dir) return Permit();
  ++held_[dir];
  return Permit(this, dir);
}

StorePermits::Permit::~Permit() {
  if (owner_) owner_->release(dir_);
}

void StorePermits::release(const std::string& dir) {
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(dir);
    if (--it->second == 0) held_.erase(it);
  }
  released_.notify_all();
}

void StorePermits::beginSwap(const std::string& dir) {
  std::unique_lock lock(mu_);
  swappingDir_ = dir;
  released_.wait(lock, [&] { return held_.find(dir) == held_.end(); });
}

void StorePermits::endSwap() {
  std::lock_guard lock(mu_);
  swappingDir_.clear();
}

}  // namespace pw
