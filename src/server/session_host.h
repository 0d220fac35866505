#ifndef PW_SERVER_SESSION_HOST_H_
#define PW_SERVER_SESSION_HOST_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <unordered_map>

#include "base/mutex.h"
#include "server/http_server.h"
#include "server/http_types.h"

namespace pw {

// Bytes that connections read ahead of the request they answer while a
// handler's task runs (pipelined requests behind a slow one), counted over
// all connections of a server: however many clients pipeline, the server
// holds no more than this for them. Safe for use by many threads.
class ReadAheadBudget {
 public:
  explicit ReadAheadBudget(size_t total) : total_(total) {}
  ReadAheadBudget(const ReadAheadBudget&) = delete;
  ReadAheadBudget& operator=(const ReadAheadBudget&) = delete;

  // Takes up to `want` bytes, and none when fewer than `least` are left.
  size_t take(size_t least, size_t want);
  void give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const size_t total_;
  std::atomic<size_t> held_{0};
};

// One connection as its server sees it.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection from any thread. A handler's task that runs for
  // it sees its request's context end and runs to its end.
  virtual void closeFromOutside() = 0;
};

// What the sessions of one server share: the handler, the options, the
// read-ahead budget, and the list of live sessions that shutdown closes.
//
// Thread safety: the list is guarded by `mu_`, a leaf lock held for single
// insertions, removals and copies; the rest is fixed or atomic.
class SessionHost {
 public:
  SessionHost(Handler h, HttpServerOptions o) : handler(std::move(h)), options(o), readAhead(o.readAheadBudget) {}
  SessionHost(const SessionHost&) = delete;
  SessionHost& operator=(const SessionHost&) = delete;

  const Handler handler;
  const HttpServerOptions options;
  ReadAheadBudget readAhead;

  // Once true, no handler runs any more and new sessions are refused.
  bool closing() const { return closing_.load(std::memory_order_acquire); }

  // Lists `session` while it lives (a session calls forget() as it ends);
  // false once closing, and the session is then to be dropped.
  bool adopt(const std::shared_ptr<SessionBase>& session) EXCLUDES(mu_);
  void forget(SessionBase* session) EXCLUDES(mu_);

  // Refuses new sessions and closes every listed one.
  void closeAll() EXCLUDES(mu_);
  // Waits until every session has ended. Not on an I/O thread.
  void awaitAllEnded() EXCLUDES(mu_);

 private:
  std::atomic<bool> closing_{false};
  Mutex mu_;
  CondVar ended_;  // signalled when a session leaves the list
  bool closed_ GUARDED_BY(mu_) = false;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions_ GUARDED_BY(mu_);
};

}  // namespace pw

#endif  // PW_SERVER_SESSION_HOST_H_
