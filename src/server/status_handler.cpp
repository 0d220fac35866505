/*
 * Answers a status request with one JSON document put together from the shim's current state, the
 * facts the process holds about itself and a clock reading. handleStatus turns away methods other
 * than GET and HEAD, gathers those inputs and passes them to statusJson, which fixes the order of
 * the members. The write helpers each add exactly one JSON value, so their caller has to write the
 * member's name immediately before calling them. A check, rollout or next check that does not
 * exist appears as null, which keeps its key in the document.
 */
#include "server/status_handler.h"

#include "base/build_info.h"
#include "base/json_writer.h"
#include "base/redact.h"
#include "cache/release_manifest.h"

namespace pw {
namespace {

// A wall-clock instant as "YYYY-MM-DDTHH:MM:SSZ" (UTC).
std::string utcText(std::chrono::system_clock::time_point t) {
  // The cast drops the fraction of a second, so an instant 10.9 s after the epoch is shown as
  // second 10.
  return releaseTime(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Integer division rounds towards zero: 1,999,999 ns gives 1 ms, and anything shorter than a
// millisecond gives 0.
int64_t wholeMs(std::chrono::nanoseconds d) { return d.count() / 1000000; }

void writeCheck(JsonWriter& json, const std::optional<CheckRecord>& check) {
  if (!check) {
    json.null();
    return;
  }
  json.beginObject();
  json.member("kind").string(checkKindWord(check->kind));
  json.member("started").string(utcText(check->started));
  json.member("duration_ms").integer(wholeMs(check->duration));
  json.member("ok").boolean(check->ok);
  json.member("result").string(check->result);
  // The message is free text and may quote a URL, so it takes the same redaction as the upstream,
  // the setting values and the route servers.
  json.member("message").string(redactUrlCredentials(check->message));
  json.member("cause").string(check->cause);
  json.member("from_version").string(check->fromVersion);
  json.member("version").string(check->version);
  json.member("files_downloaded").integer(check->filesDownloaded);
  json.member("files_reused").integer(check->filesReused);
  json.member("bytes_downloaded").integer(check->bytesDownloaded);
  json.endObject();
}

void writeRollout(JsonWriter& json, const std::optional<RolloutView>& rollout) {
  if (!rollout) {
    json.null();
    return;
  }
  json.beginObject();
  json.member("version").string(rollout->version);
  json.member("taken").boolean(rollout->taken);
  json.member("bucket").integer(rollout->bucket);
  json.member("percentage").integer(rollout->percentage);
  json.endObject();
}

// Writes the settings in the order given; with none the value is an empty array, not null.
void writeSettings(JsonWriter& json, const std::vector<ShownSetting>& settings) {
  json.beginArray();
  for (const ShownSetting& s : settings) {
    json.beginObject();
    json.member("name").string(s.name);
    json.member("value").string(redactUrlCredentials(s.value));
    json.member("source").string(s.source);
    json.endObject();
  }
  json.endArray();
}

}  // namespace

std::string statusJson(const ShimStatus& s, const ServiceFacts& facts, const std::string& upstream,
                       const std::string& cacheRoot, std::chrono::steady_clock::time_point now) {
  JsonWriter json;
  json.beginObject();
  json.member("app").string(kAppName);
  json.member("build").string(kBuildVersion);
  json.member("program").string(facts.program);
  json.member("port").integer(facts.port);
  // Both ends come from the steady clock, so setting the system time does not disturb the uptime.
  // It counts whole seconds: 90.7 s shows as 90.
  json.member("uptime_s").integer(std::chrono::duration_cast<std::chrono::seconds>(now - facts.started).count());
  json.member("syncing").boolean(s.syncing);
  json.member("upstream").string(redactUrlCredentials(upstream));
  json.member("cache_dir").string(cacheRoot);
  json.member("addin").string(s.app);
  json.member("channel").string(s.channel);
  json.member("trusted_keys").beginArray();
  for (const std::string& id : s.trustedKeyIds) json.string(id);
  json.endArray();
  json.member("settings");
  writeSettings(json, facts.settings);
  json.member("active").beginObject();
  json.member("version").string(s.version);
  json.member("sequence").integer(static_cast<int64_t>(s.sequence));
  json.member("complete").boolean(s.complete);
  json.member("dir").string(s.dir);
  json.endObject();
  json.member("last_check");
  writeCheck(json, s.checks.last);
  json.member("last_failure");
  writeCheck(json, s.checks.lastFailure);
  // A wall-clock instant, unlike the steady-clock `now`, so it can be written as a date.
  json.member("next_check");
  if (s.nextCheck) {
    json.string(utcText(*s.nextCheck));
  } else {
    json.null();
  }
  json.member("rollout");
  writeRollout(json, s.rollout);
  json.member("proxy_routes").beginArray();
  for (const RouteUsed& route : s.routes) {
    json.beginObject();
    json.member("server").string(redactUrlCredentials(route.server));
    json.member("way").string(route.way);
    json.member("origin").string(route.origin);
    json.endObject();
  }
  json.endArray();
  json.endObject();
  return json.str();
}

void handleStatus(Shim& shim, const ServiceFacts& facts, const Request& r, Response& w) {
  // HEAD takes the same path as GET from here on, body included.
  if (r.method != "GET" && r.method != "HEAD") {
    w.headers.set("Allow", "GET, HEAD");
    httpError(w, "只支持 GET", 405);
    return;
  }
  // What it shows changes with every check: never an old copy.
  w.headers.set("Cache-Control", "no-store");
  writeJSON(w, 200, statusJson(shim.status(), facts, shim.upstream(), shim.cacheRoot(), std::chrono::steady_clock::now()));
}

}  // namespace pw
