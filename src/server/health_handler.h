#ifndef PW_SERVER_HEALTH_HANDLER_H_
#define PW_SERVER_HEALTH_HANDLER_H_

#include <string_view>

#include "cache/shim.h"
#include "server/http_types.h"

namespace pw {

// /__health, any method: which program listens, which version it serves from
// which directory, its upstream and whether a sync runs. The single-instance
// probe of a starting service reads "app". Answered at once, on the calling
// (I/O) thread.
void handleHealth(Shim& shim, const Request& r, Response& w);

}  // namespace pw

#endif  // PW_SERVER_HEALTH_HANDLER_H_
