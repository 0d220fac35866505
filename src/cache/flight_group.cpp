#include "cache/flight_group.h"

#include <utility>

namespace pw {

// Removes the entry and opens its gate on every way out of the fetching
// caller, so that no waiter is left hanging and a later caller starts a
// fetch of its own.
class FlightGroup::Release {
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

boost::asio::awaitable<FetchedFile> FlightGroup::run(std::string key, Fetch fetch) {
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
    // Another caller fetches this key: share its outcome, however long it
    // takes (the fetch bounds itself).
    co_await flight->done.opened();
    co_return flight->result;
  }
  Release release(*this, key, flight);
  flight->result = co_await fetch();
  co_return flight->result;
}

long FlightGroup::sharers(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = flights_.find(key);
  return it == flights_.end() ? 0 : it->second.sharers;
}

}  // namespace pw
