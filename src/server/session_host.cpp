/*
 * Hands out the shared read-ahead bytes without a lock, and lists sessions under mu_ so that
 * shutdown can call closeAll() and then wait in awaitAllEnded() until each has called forget().
 */
#include "server/session_host.h"

#include <algorithm>
#include <vector>

namespace pw {

size_t ReadAheadBudget::take(size_t least, size_t want) {
  size_t held = held_.load(std::memory_order_relaxed);
  for (;;) {
    size_t left = held < total_ ? total_ - held : 0;
    if (left < least || left == 0) return 0;
    size_t granted = std::min(want, left);
    // On failure held is reloaded and the grant worked out anew. With total 100, held 70 and want
    // 50, least 20 gets 30 but least 40 gets 0.
    if (held_.compare_exchange_weak(held, held + granted, std::memory_order_relaxed)) return granted;
  }
}

bool SessionHost::adopt(const std::shared_ptr<SessionBase>& session) {
  MutexLock lock(mu_);
  if (closed_) return false;
  sessions_.emplace(session.get(), session);
  return true;
}

void SessionHost::forget(SessionBase* session) {
  MutexLock lock(mu_);
  sessions_.erase(session);
  ended_.notifyAll();
}

void SessionHost::closeAll() {
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    MutexLock lock(mu_);
    closed_ = true;
    closing_.store(true, std::memory_order_release);
    for (auto& [ptr, weak] : sessions_) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
  }
  // Done outside mu_, because a session that ends calls forget(), which takes mu_; the pointers in
  // live keep each one alive meanwhile.
  for (auto& session : live) session->closeFromOutside();
}

void SessionHost::awaitAllEnded() {
  MutexLock lock(mu_);
  while (!sessions_.empty()) ended_.wait(lock);
}

}  // namespace pw
