#ifndef PW_CACHE_FLIGHT_GROUP_H_
#define PW_CACHE_FLIGHT_GROUP_H_

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async_gate.h"
#include "base/mutex.h"

namespace pw {

// Work in progress, one run per key: however many callers ask for a key
// meanwhile, one of them runs the work and all share its result. Once that
// run has ended, the next caller for the key starts a new one. Callers are
// coroutines; those that wait hold no thread, each resuming on its own
// executor (one that runs a handler at a time, see AsyncGate).
//
// Thread safety: the table is guarded by `mu_`, a leaf lock held for one
// look-up or change; the work and the waits run outside it.
template <class Result>
class FlightGroup {
 public:
  using Work = std::function<boost::asio::awaitable<Result>()>;

  // Runs `work` for `key` in this coroutine, or awaits the run of another
  // caller that is under way and returns its result. The entry is removed
  // and the waiters released on every way out of `work`, exceptions
  // included.
  boost::asio::awaitable<Result> run(std::string key, Work work) EXCLUDES(mu_) {
    std::shared_ptr<Flight> flight;
    bool mine = false;
    {
      MutexLock lock(mu_);
      auto [it, inserted] = flights_.try_emplace(key);
      if (inserted) {
        it->second.flight = std::make_shared<Flight>();
      } else {
        ++it->second.sharers;
      }
      flight = it->second.flight;
      mine = inserted;
    }
    if (!mine) {
      // Another caller runs this key: share its result, however long it
      // takes (the work bounds itself).
      co_await flight->done.opened();
      co_return flight->result;
    }
    Release release(*this, key, flight);
    flight->result = co_await work();
    co_return flight->result;
  }

  // How many callers share the run for `key` right now (the one running it
  // and those waiting); 0 when none runs.
  long sharers(const std::string& key) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = flights_.find(key);
    return it == flights_.end() ? 0 : it->second.sharers;
  }

 private:
  struct Flight {
    AsyncGate done;
    Result result{};  // written once, before `done` opens
  };
  struct Slot {
    std::shared_ptr<Flight> flight;
    long sharers = 1;
  };

  // Removes the entry and opens its gate on every way out of the running
  // caller, so that no waiter is left hanging and a later caller starts a
  // run of its own.
  class Release {
   public:
    Release(FlightGroup& group, const std::string& key, std::shared_ptr<Flight> flight)
        : group_(group), key_(key), flight_(std::move(flight)) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() {
      {
        MutexLock lock(group_.mu_);
        group_.flights_.erase(key_);
      }
      flight_->done.open();
    }

   private:
    FlightGroup& group_;
    const std::string& key_;
    std::shared_ptr<Flight> flight_;
  };

  mutable Mutex mu_;
  std::unordered_map<std::string, Slot> flights_ GUARDED_BY(mu_);
};

}  // namespace pw

#endif  // PW_CACHE_FLIGHT_GROUP_H_
