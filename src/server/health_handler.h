#ifndef PW_SERVER_HEALTH_HANDLER_H_
#define PW_SERVER_HEALTH_HANDLER_H_

#include <string_view>

#include "cache/shim.h"
#include "server/http_types.h"

namespace pw {

// /__health, any method: which program listens, which version it serves from
// which directory, its upstream and whether a sync runs. The single-instance
// probe of a starting service reads "app".
void handleHealth(Shim& shim, const Request& r, Response& w);

// The one way the service answers with JSON: Content-Type
// "application/json; charset=utf-8", status `code`, and the compact document
// `json` followed by one line feed.
void writeJSON(Response& w, int code, std::string_view json);

}  // namespace pw

#endif  // PW_SERVER_HEALTH_HANDLER_H_
