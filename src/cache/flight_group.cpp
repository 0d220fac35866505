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
      std::lock_guard lock(group_.mu_);
      group_.flights_.erase(key_);
    }
    flight_->done.open();
  }

 private:
  FlightGroup& group_;
  const std::string& key_;
  std::shared_ptr<Flight> flight_;
};

FetchedFile FlightGroup::run(const std::string& key, const std::function<FetchedFile()>& fetch) {
  std::shared_ptr<Flight> flight;
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = flights_.try_emplace(key);
    if (inserted) it->second = std::make_shared<Flight>();
    else ++it->second->sharers;
    flight = it->second;
    mine = inserted;
  }
  if (!mine) {
    // Another caller fetches this key: share its outcome, however long it
    // takes (the fetch bounds itself).
    flight->done.wait();
    return flight->result;
  }
  Release release(*this, key, flight);
  flight->result = fetch();
  return flight->result;
}

long FlightGroup::sharers(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = flights_.find(key);
  return it == flights_.end() ? 0 : it->second->sharers;
}

}  // namespace pw
