#ifndef PW_SERVER_ROUTES_H_
#define PW_SERVER_ROUTES_H_

#include "cache/shim.h"
#include "server/http_types.h"
#include "server/status_handler.h"

namespace pw {

// The service's request handler: the route table ("/__sync", "/__health",
// "/__status", and "/" for files) behind a router that answers only
// requests addressed to a loopback name (403 otherwise) and redirects
// unclean paths. `shim` outlives the handler; /__status shows `facts`.
Handler makeHandler(Shim& shim, ServiceFacts facts = ServiceFacts());

}  // namespace pw

#endif  // PW_SERVER_ROUTES_H_
