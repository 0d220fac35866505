#ifndef PW_TESTS_SUPPORT_SHIM_ACCESS_H_
#define PW_TESTS_SUPPORT_SHIM_ACCESS_H_

// What tests reach of a Shim's parts beyond its verbs: the ready gate (opened
// without running a first check), the check's turn and bookkeeping, the
// fills in flight, the download and the content served.
#include <memory>
#include <string>

#include "cache/shim.h"
#include "cache/shim_parts.h"

namespace pw {

class ShimTestAccess {
 public:
  static void openReady(Shim& shim) { shim.parts_->sync.openReady(); }
  static SyncControl& control(Shim& shim) { return shim.parts_->sync; }
  // How many requests share the run for `p` in the active directory now.
  static long sharers(Shim& shim, const std::string& p) {
    return shim.parts_->files.sharers(shim.active().second, p);
  }
  static Prefetcher& prefetcher(Shim& shim) { return shim.parts_->prefetcher; }
  static StorePermits& permits(Shim& shim) { return shim.parts_->permits; }
  static std::shared_ptr<ServedContent> content(Shim& shim) { return shim.parts_->active.content(); }
};

}  // namespace pw

#endif  // PW_TESTS_SUPPORT_SHIM_ACCESS_H_
