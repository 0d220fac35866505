#ifndef PW_CACHE_FLIGHT_GROUP_H_
#define PW_CACHE_FLIGHT_GROUP_H_

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/async_gate.h"
#include "base/error.h"
#include "base/mutex.h"

namespace pw {

// The outcome of one upstream fetch, shared by every request that waited
// for it. `body` is never null.
struct FetchedFile {
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  std::string ctype;
  int status = 0;
  Error err;
};

// Upstream fetches in progress, one per key: however many callers ask for a
// key meanwhile, one of them runs the fetch and all share its outcome. Once
// that fetch has ended, the next caller for the key starts a new one. Callers
// are coroutines; those that wait hold no thread, each resuming on its own
// executor (one that runs a handler at a time, see AsyncGate).
//
// Thread safety: the table is guarded by `mu_`, a leaf lock held for one
// look-up or change; fetches and waits run outside it.
class FlightGroup {
 public:
  using Fetch = std::function<boost::asio::awaitable<FetchedFile>()>;

  // Runs `fetch` for `key` in this coroutine, or awaits the run of another
  // caller that is under way and returns its outcome. The entry is removed
  // and the waiters released on every way out of `fetch`, exceptions
  // included.
  boost::asio::awaitable<FetchedFile> run(std::string key, Fetch fetch) EXCLUDES(mu_);

  // How many callers share the run for `key` right now (the one fetching and
  // those waiting); 0 when none runs.
  long sharers(const std::string& key) const EXCLUDES(mu_);

 private:
  struct Flight {
    AsyncGate done;
    FetchedFile result;  // written once, before `done` opens
  };
  struct Slot {
    std::shared_ptr<Flight> flight;
    long sharers = 1;
  };
  class Release;

  mutable Mutex mu_;
  std::unordered_map<std::string, Slot> flights_ GUARDED_BY(mu_);
};

}  // namespace pw

#endif  // PW_CACHE_FLIGHT_GROUP_H_
