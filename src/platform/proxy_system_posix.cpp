#include "platform/proxy_system.h"

namespace pw::http_detail {

// Programs on Linux take their proxy from the variables alone.
std::unique_ptr<SystemProxy> newSystemProxy() { return nullptr; }

}  // namespace pw::http_detail
