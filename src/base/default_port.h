#ifndef PW_BASE_DEFAULT_PORT_H_
#define PW_BASE_DEFAULT_PORT_H_

#include <cstdint>

namespace pw {

// The loopback port the service answers on unless told another, and so the
// port of the add-in's URL unless told another.
inline constexpr int64_t kDefaultPort = 58770;

}  // namespace pw

#endif  // PW_BASE_DEFAULT_PORT_H_
