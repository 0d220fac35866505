#include "cache/open_files.h"

#include <algorithm>
#include <utility>

#include "platform/fs.h"
#include "platform/sendable_file.h"

namespace pw {
namespace {

// A few dozen open files cover the middle-sized files an add-in loads again
// and again, at a small, fixed cost of descriptors.
constexpr size_t kCapacity = 32;

// An open file with the count of open files it is part of: the count drops
// when the last answer that sends from it is done.
struct Counted {
  Counted(std::shared_ptr<const SendableFile> f, std::shared_ptr<std::atomic<long>> count)
      : file(std::move(f)), alive(std::move(count)) {
    alive->fetch_add(1);
  }
  ~Counted() { alive->fetch_sub(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

  std::shared_ptr<const SendableFile> file;
  std::shared_ptr<std::atomic<long>> alive;
};

}  // namespace

OpenFiles::OpenFiles() : OpenFiles(fs::kOpenFilesBlockRenames ? 0 : kCapacity) {}

std::shared_ptr<const SendableFile> OpenFiles::find(const std::string& p, uint64_t heldId) const {
  ReaderLock lock(mu_);
  auto it = slots_.find(p);
  if (it == slots_.end() || it->second.heldId != heldId) return nullptr;
  return it->second.file;
}

bool OpenFiles::beginOpen(const std::string& p, uint64_t heldId) {
  if (capacity_ == 0) return false;
  WriterLock lock(mu_);
  if (auto it = slots_.find(p); it != slots_.end()) {
    if (!it->second.file || it->second.heldId == heldId) return false;  // being opened, or open already
    // Open for a held file that has since changed.
    order_.erase(std::find(order_.begin(), order_.end(), p));
    slots_.erase(it);
  }
  while (fullLocked() && !order_.empty()) evictOldestLocked();
  // The ones evicted may still be sent from: room comes when those sends end.
  if (fullLocked()) return false;
  slots_[p] = Slot{heldId, nullptr};
  ++opening_;
  return true;
}

void OpenFiles::put(const std::string& p, uint64_t heldId, std::shared_ptr<const SendableFile> file) {
  auto counted = std::make_shared<Counted>(std::move(file), alive_);
  std::shared_ptr<const SendableFile> shared(counted, counted->file.get());
  WriterLock lock(mu_);
  --opening_;
  slots_[p] = Slot{heldId, std::move(shared)};
  order_.push_back(p);
}

void OpenFiles::abandon(const std::string& p) {
  WriterLock lock(mu_);
  --opening_;
  if (auto it = slots_.find(p); it != slots_.end() && !it->second.file) slots_.erase(it);
}

bool OpenFiles::fullLocked() const {
  return static_cast<size_t>(alive_->load()) + static_cast<size_t>(opening_) >= capacity_;
}

void OpenFiles::evictOldestLocked() {
  slots_.erase(order_.front());
  order_.pop_front();
}

}  // namespace pw
