#ifndef PW_SERVER_ROUTES_H_
#define PW_SERVER_ROUTES_H_

#include <boost/asio/any_io_executor.hpp>

#include "cache/shim.h"
#include "server/http_types.h"

namespace pw {

// The service's request handler: the route table ("/__sync", "/__health",
// and "/" for files) behind a router that answers only requests addressed to
// a loopback name (403 otherwise) and redirects unclean paths. Work that
// blocks a thread (storing a fetched file, a running version check) goes to
// `blocking`, a small pool; `shim` and the pool outlive the handler.
Handler makeHandler(Shim& shim, boost::asio::any_io_executor blocking);

}  // namespace pw

#endif  // PW_SERVER_ROUTES_H_
