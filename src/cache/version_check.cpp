#include "cache/version_check.h"

#include <future>

#include "base/format.h"
#include "cache/active_version.h"
#include "cache/check_plan.h"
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

// How an answer names what a check did.
SyncStatus statusOf(CheckPlan::Kind kind) {
  switch (kind) {
    case CheckPlan::Kind::upToDate:
    case CheckPlan::Kind::sameRelease:
    case CheckPlan::Kind::recordFiles:
    case CheckPlan::Kind::notYet:
      return SyncStatus::upToDate;
    case CheckPlan::Kind::newRelease:
    case CheckPlan::Kind::repair:
      return SyncStatus::updated;
    case CheckPlan::Kind::reDownload:
      return SyncStatus::reDownloaded;
  }
  return SyncStatus::upToDate;
}

}  // namespace

std::pair<SyncResult, Error> VersionCheck::run(const Context& checkCtx, const Context& downloadBase, bool force) {
  std::pair<SyncResult, Error> outcome = check(checkCtx, downloadBase, force);
  // Within the check's turn no download or switch runs: what other runs
  // left can go, whatever this check's outcome.
  removeLeftovers(layout_, active_.snapshot().first, log_);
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
  auto [plan, planErr] = planCheck(CheckFacts{.named = doc.name,
                                              .unchanged = doc.unchanged,
                                              .force = force,
                                              .active = *content,
                                              .trust = trust_,
                                              .layout = layout_,
                                              .releaseDocs = [&] { return fetchReleaseDocs(docsCtx); },
                                              .installId = [this] { return installId(); }});
  if (planErr) return {result, planErr};
  docsCtx.cancel();
  if (plan.rollout) noteRollout(*plan.rollout);
  if (plan.kind == CheckPlan::Kind::notYet) {
    // The active version stays, and so do the validators it came with:
    // the next check reads the release again, to see the share grow.
    result.version = result.fromVersion;
    result.message = notYetMessage(plan.rollout->version, plan.rollout->percent);
    result.duration = since(start);
    return {result, Error()};
  }

  auto [counts, err] = carryOut(plan, downloadBase);
  result.duration = since(start);
  if (err) return {result, err};
  known_ = doc;
  result.status = statusOf(plan.kind);
  result.files = counts.stored;
  result.reused = counts.reused;
  result.bytes = counts.bytes;
  return {result, Error()};
}

std::pair<DownloadCounts, Error> VersionCheck::carryOut(const CheckPlan& plan, const Context& downloadBase) {
  if (plan.kind == CheckPlan::Kind::sameRelease) {
    // The active files are this release's: its number counts from now on.
    recordSequence(layout_, *plan.release, log_);
    return {DownloadCounts(), Error()};
  }
  ScopedContext downloadCtx = withTimeout(downloadBase, kDownloadLimit);
  const DownloadOrder order{plan.version, plan.release ? &*plan.release : nullptr, plan.afresh};
  if (plan.kind == CheckPlan::Kind::recordFiles) {
    // Up to date either way: without the record, misses are not stored, as
    // before, and the next check tries again.
    if (Error err = prefetcher_.recordListed(downloadCtx, order)) {
      log_.printf("补记文件清单失败：%v", err);
    } else if (plan.release) {
      recordSequence(layout_, *plan.release, log_);
    }
    return {DownloadCounts(), Error()};
  }
  if (!plan.downloads()) return {DownloadCounts(), Error()};

  std::pair<DownloadCounts, Error> fetched = prefetcher_.run(downloadCtx, order);
  downloadCtx.cancel();
  if (fetched.second && plan.recordOnDiskIfFailed) {
    // The version stays active: its misses are stored again from now on.
    if (Error err = prefetcher_.recordOnDisk()) log_.printf("补记文件清单失败：%v", err);
  }
  // Only once the release is the active one: a switch that failed can be
  // tried again with the same release.
  if (!fetched.second && plan.release) recordSequence(layout_, *plan.release, log_);
  return fetched;
}

std::pair<VersionCheck::VersionDoc, Error> VersionCheck::readVersion(const Context& ctx, bool force) const {
  // A forced check asks for everything afresh. With a trusted key the
  // upstream must have a manifest, whose hashes check what a decoder makes
  // of the files: the check asks for compression from its first request.
  FetchOptions options{.bodyLimit = kVersionDoc.sizeLimit, .compressed = trust_.trusts()};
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

std::pair<std::string, Error> VersionCheck::installId() {
  if (installId_.empty()) {
    auto [id, err] = layout_.installId();
    if (err) return {std::string(), err};
    installId_ = std::move(id);
  }
  return {installId_, Error()};
}

void VersionCheck::noteRollout(const RolloutDecision& decision) {
  {
    MutexLock lock(rolloutMu_);
    const bool again = lastRollout_ && lastRollout_->version == decision.version &&
                       lastRollout_->percent == decision.percent && lastRollout_->taken == decision.taken;
    lastRollout_ = decision;
    if (again || decision.taken) return;
  }
  // Once per version and share: a desktop that checks every few hours says
  // it once, not at every check.
  log_.printf("%s（本机分组 %d）", notYetMessage(decision.version, decision.percent), decision.bucket);
}

std::optional<RolloutDecision> VersionCheck::lastRollout() const {
  MutexLock lock(rolloutMu_);
  return lastRollout_;
}

ReleaseDocs VersionCheck::fetchReleaseDocs(const Context& ctx) const {
  // Side by side; the signatures only while a key is trusted. A body past
  // the document's limit is read no further.
  auto fetchSoon = [&](const UpstreamDoc& doc) {
    return upstream_.fetchSoon(ctx, doc.path(),
                               FetchOptions{.bodyLimit = doc.sizeLimit, .compressed = trust_.trusts()});
  };
  std::future<FetchResult> manifest = fetchSoon(kReleaseDoc);
  std::optional<std::future<FetchResult>> signatures;
  if (trust_.trusts()) signatures = fetchSoon(kSignaturesDoc);
  ReleaseDocs docs{manifest.get(), std::nullopt};
  if (signatures) docs.signatures = signatures->get();
  return docs;
}

}  // namespace pw
