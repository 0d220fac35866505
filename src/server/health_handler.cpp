/*
 * Answers a health request with one flat JSON object, built from a single ShimHealth value, the
 * build constants and the upstream.
 */
#include "server/health_handler.h"

#include <string>

#include "base/build_info.h"
#include "base/json_writer.h"

namespace pw {

void handleHealth(Shim& shim, const Request& /*r*/, Response& w) {
  const ShimHealth health = shim.health();

  // Members in ascending order of their names.
  JsonWriter json;
  json.beginObject();
  json.member("app").string(kAppName);
  json.member("build").string(kBuildVersion);
  json.member("cache_dir").string(health.dir);
  // A constant, unlike "syncing" below, which comes from the health value taken above.
  json.member("sync").boolean(true);
  json.member("syncing").boolean(health.syncing);
  json.member("upstream").string(shim.upstream());
  json.member("version").string(health.version);
  json.endObject();
  writeJSON(w, 200, json.str());
}

}  // namespace pw
