#include "cache/check_plan.h"

#include "cache/active_version.h"
#include "cache/layout.h"
#include "cache/release_manifest.h"

namespace pw {
namespace {

// Whether the active files are those of `release`, by the manifest they
// came with.
bool holdsRelease(const ServedContent& active, const std::optional<Release>& release) {
  const std::optional<Release>& kept = active.files->release();
  return release && kept && sameReleaseContent(kept->manifest, release->manifest);
}

// Whether this installation takes `m`, a release of another version than
// the active one, now: its bucket against the release's share. Only a
// staged release draws the bucket, and so needs the install id.
std::pair<RolloutDecision, Error> rolloutOf(const CheckFacts& facts, const ReleaseManifest& m) {
  RolloutDecision decision{m.version, m.rollout};
  if (m.rollout >= kFullRollout) {
    decision.taken = true;
    return {decision, Error()};
  }
  if (!facts.installId) return {decision, newError("没有安装标识")};
  auto [id, idErr] = facts.installId();
  if (idErr) return {decision, idErr};
  auto [bucket, bucketErr] = rolloutBucket(id, m.app, m.version);
  if (bucketErr) return {decision, bucketErr};
  decision.bucket = bucket;
  decision.taken = takesRollout(bucket, m.rollout, facts.trust.early);
  return {decision, Error()};
}

}  // namespace

std::pair<CheckPlan, Error> planCheck(const CheckFacts& facts) {
  const ServedContent& active = facts.active;
  const bool isActive = active.version == facts.named;
  const bool whole = isActive && dirComplete(active.dir) && !active.repairDue;
  // A version that an earlier build switched in has no record of its files.
  const bool unrecorded = !active.version.empty() && !active.files->known();
  CheckPlan plan;
  plan.version = facts.named;
  // Without a trusted key the version's name decides; with one, an
  // unchanged version.json stands for the release that was verified when
  // the active version came.
  if (whole && !facts.force && !unrecorded && (!facts.trust.trusts() || facts.unchanged)) {
    plan.kind = CheckPlan::Kind::upToDate;
    return {std::move(plan), Error()};
  }

  const uint64_t floor = facts.trust.trusts() ? sequenceFloor(facts.layout.recordedSequence(), *active.files) : 0;
  auto [release, releaseErr] = acceptRelease(facts.releaseDocs(), facts.named, facts.trust, floor, *active.files);
  if (releaseErr) return {CheckPlan(), releaseErr};
  plan.release = std::move(release);
  if (plan.release && !isActive) {
    // A desktop already on the version keeps it whatever the share; one that
    // is not, forced or not, waits for its turn.
    auto [decision, rolloutErr] = rolloutOf(facts, plan.release->manifest);
    if (rolloutErr) return {CheckPlan(), rolloutErr};
    plan.rollout = decision;
    if (!decision.taken) {
      plan.kind = CheckPlan::Kind::notYet;
      return {std::move(plan), Error()};
    }
  }
  plan.afresh = facts.force;
  if (facts.force) {
    plan.kind = isActive ? CheckPlan::Kind::reDownload : CheckPlan::Kind::newRelease;
  } else if (whole && unrecorded) {
    plan.kind = CheckPlan::Kind::recordFiles;
  } else if (whole && holdsRelease(active, plan.release)) {
    // The active files are this release's: its number counts from now on,
    // also where the active version was switched to before a key was
    // trusted, or the record was lost.
    plan.kind = CheckPlan::Kind::sameRelease;
  } else {
    plan.kind = isActive && !whole ? CheckPlan::Kind::repair : CheckPlan::Kind::newRelease;
  }
  plan.recordOnDiskIfFailed = unrecorded && !isActive && dirComplete(active.dir);
  return {std::move(plan), Error()};
}

}  // namespace pw
