#ifndef PW_PLATFORM_LOAD_ONCE_H_
#define PW_PLATFORM_LOAD_ONCE_H_

#include <mutex>

#include "base/error.h"

// Internal to the platform layer: the one way its system libraries opened on
// first use (libcurl, libcrypto, bcrypt.dll) are loaded.
namespace pw::detail {

// A library's loading, done by the first caller and its outcome kept for
// every later one (the process never retries: what failed stays failed).
class LoadOnce {
 public:
  template <class Load>
  Error run(Load load) {
    std::call_once(once_, [&] { failed_ = load(); });
    return failed_;
  }

 private:
  std::once_flag once_;
  Error failed_;
};

}  // namespace pw::detail

#endif  // PW_PLATFORM_LOAD_ONCE_H_
