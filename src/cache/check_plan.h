#ifndef PW_CACHE_CHECK_PLAN_H_
#define PW_CACHE_CHECK_PLAN_H_

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "cache/release.h"
#include "cache/release_trust.h"
#include "cache/rollout.h"

// What a version check does once it has read "version.json": decided here
// alone, carried out by the check (VersionCheck), which downloads through
// the prefetch and records a trusted release's sequence number. A further
// decision is a further kind, taken in planCheck() where its facts are
// known, and carried out where the check reads the plan.
namespace pw {

class Layout;
struct ServedContent;

struct CheckPlan {
  enum class Kind {
    // The active version is the one named, whole: nothing to do.
    upToDate,
    // The active version's files are the accepted release's, which comes
    // under a new sequence number: record it, download nothing.
    sameRelease,
    // Another version, or another release under the active one's name:
    // download it and switch to it.
    newRelease,
    // The active version is the one named but lacks a file or its marker:
    // download it again, taking over what it still holds.
    repair,
    // Asked for by force: the active version downloaded afresh.
    reDownload,
    // The active version is the one named, whole, but without the record of
    // its files (an earlier build switched it in): record what the upstream
    // lists for it, download nothing, so that misses are stored again.
    recordFiles,
    // Another version, released in stages, whose share does not include
    // this installation yet (cache/rollout.h): keep the active version,
    // download and record nothing.
    notYet,
  };

  Kind kind = Kind::upToDate;
  std::string version;             // the version named, which the check ends with
  std::optional<Release> release;  // the release accepted for it; none: "filelist.json" lists its files
  bool afresh = false;             // take nothing over from the active version, ask unconditionally
  // The active version is complete but without its record, and another is
  // downloaded: should that fail, record the active one's files on disk.
  bool recordOnDiskIfFailed = false;
  // The decision on the accepted release of another version: whether this
  // installation takes it yet.
  std::optional<RolloutDecision> rollout{};

  bool downloads() const { return kind == Kind::newRelease || kind == Kind::repair || kind == Kind::reDownload; }
};

// What a check knows when it decides. The release documents are fetched
// only when the decision needs them, at most once.
struct CheckFacts {
  const std::string& named;  // the version that "version.json" names
  bool unchanged = false;    // "version.json" was answered 304
  bool force = false;        // a forced re-download was asked for
  const ServedContent& active;
  const ReleaseTrust& trust;
  const Layout& layout;  // where the recorded sequence number is read
  std::function<ReleaseDocs()> releaseDocs;
  // This installation's id, asked for only when a staged release needs it.
  std::function<std::pair<std::string, Error>()> installId{};
};

// The plan for one check, or the error that ends it (a release refused:
// it wraps errUpstream).
std::pair<CheckPlan, Error> planCheck(const CheckFacts& facts);

}  // namespace pw

#endif  // PW_CACHE_CHECK_PLAN_H_
