#include "cache/version_check.h"

#include "base/format.h"
#include "cache/active_version.h"
#include "cache/layout.h"
#include "cache/prefetch.h"
#include "cache/recovery.h"
#include "cache/sync_control.h"
#include "cache/upstream.h"
#include "cache/upstream_docs.h"

namespace pw {
namespace {

std::chrono::nanoseconds since(Clock::time_point start) { return Clock::now() - start; }

}  // namespace

std::pair<SyncResult, Error> VersionCheck::run(const Context& checkCtx, const Context& downloadBase, bool force) {
  std::pair<SyncResult, Error> outcome = check(checkCtx, downloadBase, force);
  // Within the check's turn no download or switch runs: what other runs
  // left can go, whatever this check's outcome.
  removeLeftovers(layout_, active_.snapshot().first, LeftoverScope::afterCheck, log_);
  control_.openReady();
  return outcome;
}

std::pair<SyncResult, Error> VersionCheck::check(const Context& checkCtx, const Context& downloadBase, bool force) {
  const Clock::time_point start = Clock::now();
  SyncResult result;
  result.fromVersion = active_.snapshot().first;
  result.force = force;

  FetchResult doc;
  {
    ScopedContext versionCtx = withTimeout(checkCtx, kVersionDocLimit);
    doc = upstream_.fetch(versionCtx, "/version.json");
  }
  if (doc.err) return {result, errorf("%w: 拉取 version.json：%v", errUpstream, doc.err)};
  if (doc.status != 200) return {result, errorf("%w: version.json 状态 %d", errUpstream, doc.status)};
  auto [name, readErr] = readVersionDoc(doc.body);
  if (readErr) return {result, errorf("%w: 解析 version.json：%v", errUpstream, readErr)};
  if (!safeVer(name)) return {result, errorf("%w: 非法版本号 %q", errUpstream, name)};
  result.version = name;

  // Only a prefetch changes the active version, and it runs within a check's
  // turn, which this check holds: the copy stays current while the marker is
  // tested.
  auto [activeName, activePath] = active_.snapshot();
  bool current = activeName == name && dirComplete(activePath);
  if (current && !force) {
    result.status = "up_to_date";
    result.files = 0;
    result.duration = since(start);
    return {result, Error()};
  }

  std::pair<int64_t, Error> fetched;
  {
    ScopedContext downloadCtx = withTimeout(downloadBase, kDownloadLimit);
    fetched = prefetcher_.run(downloadCtx, name, force);
    result.duration = since(start);
  }
  if (fetched.second) return {result, fetched.second};

  result.files = fetched.first;
  result.status = force && name == result.fromVersion ? "re_downloaded" : "updated";
  return {result, Error()};
}

}  // namespace pw
