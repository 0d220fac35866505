#ifndef PW_CACHE_PREFETCH_H_
#define PW_CACHE_PREFETCH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"

namespace pw {

class ActiveVersion;
class Layout;
struct ServedContent;
class VersionFiles;
struct PrefetchJob;
struct PrefetchTally;
struct Release;
class StagingDir;
class StorePermits;
class Upstream;

// One version to download and switch to.
struct DownloadOrder {
  std::string version;               // passes safeVer
  const Release* release = nullptr;  // the release accepted for it; null: follow "filelist.json"
  bool afresh = false;               // take nothing over from the active version, ask unconditionally
};

// What a download did: the files it stored, how many of them it took over
// from the active version, and the bytes of the bodies it received.
struct DownloadCounts {
  int64_t stored = 0;
  int64_t reused = 0;
  int64_t bytes = 0;
};

// Downloads one whole version and switches the service to it, as the
// version check ordered (whether to download is the check's decision), in
// three steps: the file list (the release manifest's, or "filelist.json");
// every listed file into the staging directory with four workers; the
// version's record of its files, the marker, the swap into place, the
// record in "current.txt" and the switch of the active version. A version
// is switched in whole or not at all: on any failure before the swap the
// previous version stays active and on disk ("保留旧缓存"). The leftovers of
// other versions are the version check's to remove, once per check.
//
// Only what changed is downloaded. With a manifest, a file whose size and
// SHA-256 a file of the active version has is taken over from there once
// its bytes are checked; every downloaded file is checked against the
// manifest as it arrives (a longer one is cut off at one byte over). Without
// one, each file is asked for with the validators stored with the active
// copy, and a 304 takes that copy over. A forced re-download takes nothing
// over and asks unconditionally.
//
// Thread safety: one download at a time (`mu_`, taken within a check's turn,
// before the active version's lock). The parts it is given outlive it.
class Prefetcher {
 public:
  Prefetcher(const Upstream& upstream, const Layout& layout, ActiveVersion& active, StorePermits& permits,
             Logger& log)
      : upstream_(upstream), layout_(layout), active_(active), permits_(permits), log_(log) {}
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Downloads the version that `order` names and switches to it; what it
  // stored. Blocks until the download has ended.
  std::pair<DownloadCounts, Error> run(const Context& ctx, const DownloadOrder& order) EXCLUDES(mu_);

  // For the active version, complete but without the record of its files
  // (one that an earlier build switched in), the record that makes misses
  // of the paths it does not list stored into it again. recordListed()
  // records what `order`, for that same version, lists (its manifest's
  // files, or "filelist.json"'s), without a download; recordOnDisk() the
  // files its directory holds, as its marker vouches for them, for when the
  // upstream has moved on. Either does nothing for a version with a record.
  Error recordListed(const Context& ctx, const DownloadOrder& order) EXCLUDES(mu_);
  Error recordOnDisk() EXCLUDES(mu_);

 private:
  // The listed files of the order: its manifest's, or "filelist.json"'s.
  std::pair<std::vector<PrefetchJob>, Error> planJobs(const Context& ctx, const DownloadOrder& order) const;
  // Every listed file into `staging`, taken over or downloaded.
  std::pair<PrefetchTally, Error> download(const Context& ctx, const DownloadOrder& order,
                                           const std::vector<PrefetchJob>& jobs, const std::string& staging) const;
  // The complete staging directory swapped into place, recorded and made
  // the active version; `staging` is kept from then on.
  Error commit(const DownloadOrder& order, StagingDir& staging, const PrefetchTally& tally) const;
  // Writes `files` as the record of the active version `content` and makes
  // them what the service knows of it.
  Error keepRecord(const ServedContent& content, std::shared_ptr<const VersionFiles> files) const;

  const Upstream& upstream_;
  const Layout& layout_;
  ActiveVersion& active_;
  StorePermits& permits_;
  Logger& log_;
  Mutex mu_;  // one download at a time
};

// Replaces the version directory by the staging directory: an existing one
// is moved to `displaced` first and put back when the second rename fails.
Error swapDir(const std::string& staging, const std::string& versionDir, const std::string& displaced);

}  // namespace pw

#endif  // PW_CACHE_PREFETCH_H_
