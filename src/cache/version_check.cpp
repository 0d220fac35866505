#include "cache/version_check.h"

#include <future>

#include "base/format.h"
#include "cache/active_version.h"
#include "cache/layout.h"
#include "cache/prefetch.h"
#include "cache/release_manifest.h"
#include "cache/release_signatures.h"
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

  // The version document and the release documents beside it share one
  // time limit.
  ScopedContext docsCtx = withTimeout(checkCtx, kVersionDocLimit);
  auto [doc, docErr] = readVersion(docsCtx, force);
  if (docErr) return {result, docErr};
  result.version = doc.name;

  // Only a prefetch changes the active version, and it runs within a check's
  // turn, which this check holds: the copy stays current while it is tested.
  const std::shared_ptr<ServedContent> content = active_.content();
  const bool whole = content->version == doc.name && dirComplete(content->dir) && !content->repairDue;
  auto upToDate = [&, &checked = doc] {  // clang 14's lambdas capture no structured binding
    known_ = checked;
    result.status = "up_to_date";
    result.files = 0;
    result.duration = since(start);
    return std::pair<SyncResult, Error>{result, Error()};
  };
  // Without a trusted key the version's name decides, as it always did;
  // with one, an unchanged version.json stands for the release that was
  // verified when the active version came.
  if (whole && !force && (!trust_.trusts() || doc.unchanged)) return upToDate();

  ReleaseDocs docs = fetchReleaseDocs(docsCtx);
  const uint64_t floor = trust_.trusts() ? sequenceFloor(layout_.recordedSequence(), *content->files) : 0;
  auto [release, releaseErr] = acceptRelease(docs, doc.name, trust_, floor, *content->files);
  if (releaseErr) return {result, releaseErr};
  docsCtx.cancel();
  if (whole && !force && release && content->files->release() &&
      sameReleaseContent(content->files->release()->manifest, release->manifest)) {
    // The active files are this release's: its number counts from now on,
    // also where the active version was switched to before a key was
    // trusted, or the record was lost.
    recordSequence(layout_, *release, log_);
    return upToDate();
  }

  std::pair<int64_t, Error> fetched;
  {
    ScopedContext downloadCtx = withTimeout(downloadBase, kDownloadLimit);
    fetched = prefetcher_.run(downloadCtx, doc.name, force, release ? &*release : nullptr);
    result.duration = since(start);
  }
  if (fetched.second) return {result, fetched.second};

  known_ = doc;
  result.files = fetched.first;
  result.status = force && doc.name == result.fromVersion ? "re_downloaded" : "updated";
  return {result, Error()};
}

std::pair<VersionCheck::VersionDoc, Error> VersionCheck::readVersion(const Context& ctx, bool force) const {
  // A forced check asks for everything afresh.
  FetchOptions options;
  if (!force && !known_.name.empty()) {
    options.ifNoneMatch = known_.etag;
    options.ifModifiedSince = known_.etag.empty() ? known_.lastModified : "";
  }
  FetchResult got = upstream_.fetch(ctx, kVersionDoc.path(), options);
  if (got.err) return {{}, errorf("%w: 拉取 version.json：%v", errUpstream, got.err)};
  const bool asked = !options.ifNoneMatch.empty() || !options.ifModifiedSince.empty();
  if (got.status == 304 && asked) {
    VersionDoc same = known_;
    same.unchanged = true;
    return {same, Error()};
  }
  if (got.status != 200) return {{}, errorf("%w: version.json 状态 %d", errUpstream, got.status)};
  auto [name, readErr] = readVersionDoc(got.body);
  if (readErr) return {{}, errorf("%w: 解析 version.json：%v", errUpstream, readErr)};
  if (!safeVer(name)) return {{}, errorf("%w: 非法版本号 %q", errUpstream, name)};
  return {VersionDoc{name, got.etag, got.lastModified, false}, Error()};
}

ReleaseDocs VersionCheck::fetchReleaseDocs(const Context& ctx) const {
  // Side by side; the signatures only while a key is trusted. Each promise
  // is shared with its callback, which may still be leaving when the wait
  // here ends.
  // A body past the document's limit is read no further.
  auto fetchSoon = [&](const UpstreamDoc& doc) {
    auto promise = std::make_shared<std::promise<FetchResult>>();
    std::future<FetchResult> done = promise->get_future();
    upstream_.start(ctx, doc.path(), [promise](FetchResult r) { promise->set_value(std::move(r)); },
                    FetchOptions{.bodyLimit = doc.sizeLimit});
    return done;
  };
  std::future<FetchResult> manifest = fetchSoon(kReleaseDoc);
  std::optional<std::future<FetchResult>> signatures;
  if (trust_.trusts()) signatures = fetchSoon(kSignaturesDoc);
  ReleaseDocs docs{manifest.get(), std::nullopt};
  if (signatures) docs.signatures = signatures->get();
  return docs;
}

}  // namespace pw
