#ifndef PW_CACHE_FLIGHT_GROUP_H_
#define PW_CACHE_FLIGHT_GROUP_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/gate.h"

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
// that fetch has ended, the next caller for the key starts a new one.
//
// Thread safety: the table is guarded by `mu_`, a leaf lock held for one
// look-up or change; fetches and waits run outside it.
class FlightGroup {
 public:
  // Runs `fetch` for `key`, or waits for the run of another caller that is
  // under way and returns its outcome. The entry is removed and the waiters
  // released on every way out of `fetch`, exceptions included.
  FetchedFile run(const std::string& key, const std::function<FetchedFile()>& fetch);

  // How many callers share the run for `key` right now (the one fetching and
  // those waiting); 0 when none runs.
  long sharers(const std::string& key) const;

 private:
  struct Flight {
    Gate done;
    FetchedFile result;  // written once, before `done` opens
    long sharers = 1;    // guarded by FlightGroup::mu_
  };
  class Release;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace pw

#endif  // PW_CACHE_FLIGHT_GROUP_H_
