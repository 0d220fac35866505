#include "cache/prefetch.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/crash_point.h"
#include "base/file_modes.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/path_rules.h"
#include "cache/active_version.h"
#include "cache/layout.h"
#include "cache/listed_bytes.h"
#include "cache/release_trust.h"
#include "cache/reuse.h"
#include "cache/store.h"
#include "cache/store_permits.h"
#include "cache/sync_outcome.h"
#include "cache/upstream.h"
#include "cache/upstream_docs.h"
#include "cache/version_files.h"
#include "platform/fs.h"

namespace pw {

// One listed file: its request path and, with a manifest, its entry there.
struct PrefetchJob {
  std::string path;
  const ReleaseFile* file = nullptr;
};

// What the workers of one download reported, taken once they are done.
struct PrefetchTally {
  std::vector<std::string> failures;
  bool writeFailed = false;
  int64_t stored = 0;
  int64_t reused = 0;
  int64_t bytes = 0;
  bool tookOver = false;
  std::vector<ListedFile> listed;
};

// The staging directory of one download: removed on the way out unless it
// was swapped into place.
class StagingDir {
 public:
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  ~StagingDir() {
    if (!kept_) (void)fs::removeAll(path_);
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

namespace {

constexpr int kWorkers = 4;
constexpr size_t kSampleSize = 3;

// What the workers of one download report, under its own lock. Read
// without it once the workers have been joined.
struct Tallies {
  explicit Tallies(size_t jobs) : listed(jobs) {}

  Mutex mu;
  std::vector<std::string> failures GUARDED_BY(mu);  // in the order they were recorded
  bool writeFailed GUARDED_BY(mu) = false;
  int64_t stored GUARDED_BY(mu) = 0;
  int64_t reused GUARDED_BY(mu) = 0;
  int64_t bytes GUARDED_BY(mu) = 0;
  bool tookOver GUARDED_BY(mu) = false;  // some file is a link not yet flushed
  std::vector<ListedFile> listed GUARDED_BY(mu);  // per job, once it is stored

  void fail(std::string text, bool inStoring) EXCLUDES(mu) {
    MutexLock lock(mu);
    failures.push_back(std::move(text));
    if (inStoring) writeFailed = true;
  }
  // `received`: the bytes of its body that came from the upstream.
  void storedOne(size_t job, ListedFile file, bool takenOver, int64_t received = 0) EXCLUDES(mu) {
    MutexLock lock(mu);
    ++stored;
    if (takenOver) ++reused;
    bytes += received;
    listed[job] = std::move(file);
    tookOver = tookOver || takenOver;
  }

  // What was reported, taken once the workers are done.
  PrefetchTally outcome() EXCLUDES(mu) {
    MutexLock lock(mu);
    return PrefetchTally{failures, writeFailed, stored, reused, bytes, tookOver, listed};
  }
};

// "js/app.js" and "/js/app.js" both ask for "/js/app.js"; only one leading
// "/" is taken off, so "//x" stays "//x".
std::string listedRequestPath(std::string_view entry) {
  if (entry.starts_with('/')) entry.remove_prefix(1);
  return "/" + std::string(entry);
}

std::vector<PrefetchJob> jobsOf(const std::vector<std::string>& entries) {
  std::vector<PrefetchJob> jobs;
  for (const std::string& e : entries) jobs.push_back(PrefetchJob{listedRequestPath(e), nullptr});
  return jobs;
}

std::vector<PrefetchJob> jobsOf(const ReleaseManifest& manifest) {
  std::vector<PrefetchJob> jobs;
  for (const ReleaseFile& f : manifest.files) jobs.push_back(PrefetchJob{requestPathOf(f), &f});
  return jobs;
}

// One listed file on its way: the fetch that brings it and what was asked.
struct Download {
  size_t job = 0;
  FetchOptions asked;
  std::future<FetchResult> fetched;
};

// Each listed file as a worker handles it: taken over from the active
// version, or downloaded, checked and stored. The download's own context
// bounds every fetch.
class JobRunner {
 public:
  JobRunner(const Upstream& upstream, const Context& ctx, const std::vector<PrefetchJob>& jobs, const std::string& staging,
            const ReuseSource& reuse, Tallies& tallies)
      : upstream_(upstream), ctx_(ctx), jobs_(jobs), staging_(staging), reuse_(reuse), tallies_(tallies) {}

  // Done at once when the file is taken over by its content (true), else
  // started as a download (false, `out` set) unless its path is refused.
  bool begin(size_t i, std::optional<Download>& out) const {
    const PrefetchJob& job = jobs_[i];
    if (!safePath(job.path)) {
      tallies_.fail(job.path + "（非法路径）", false);
      return true;
    }
    FetchOptions options;
    if (job.file) {
      if (std::optional<ListedFile> kept = reuse_.takeSameContent(*job.file, job.path, staging_)) {
        tallies_.storedOne(i, std::move(*kept), true);
        return true;
      }
      options.bodyLimit = job.file->size;  // one byte more tells a longer file, decoded
      options.compressed = true;           // the listed hash checks the decoded bytes
    } else {
      options = reuse_.askUnchanged(job.path);
    }
    out = Download{i, options, upstream_.fetchSoon(ctx_, job.path, options)};
    return false;
  }

  // What a download brought: checked against the manifest, then stored and
  // flushed; or a 304 that takes the active copy over.
  void finish(Download& download) const {
    const PrefetchJob& job = jobs_[download.job];
    FetchResult got = download.fetched.get();
    const bool asked = !download.asked.ifNoneMatch.empty() || !download.asked.ifModifiedSince.empty();
    if (asked && !got.err && got.status == 304) {
      const ListedFile* kept = reuse_.listed(job.path);
      if (!reuse_.takeUnchanged(job.path, staging_)) {
        // A 304 may carry the copy's validators anew.
        ListedFile file{job.path, got.etag.empty() ? kept->etag : got.etag,
                        got.lastModified.empty() ? kept->lastModified : got.lastModified};
        tallies_.storedOne(download.job, std::move(file), true);
        return;
      }
      got = upstream_.fetch(ctx_, job.path);  // the copy went meanwhile: the whole file then
    }
    if (got.err || got.status != 200) {
      tallies_.fail(format("%s（status=%d err=%v）", job.path, got.status, got.err), false);
      return;
    }
    if (job.file) {
      if (Error err = checkListedBytes(*job.file, got.body)) {
        tallies_.fail(format("%s（%v）", job.path, err), !err.is(errNotAsListed));
        return;
      }
    }
    if (Error err = storeTo(staging_, job.path, got.body, got.contentType, fs::Flush::durable)) {
      tallies_.fail(format("%s（写缓存 %v）", job.path, err), true);
      return;
    }
    tallies_.storedOne(download.job, ListedFile{job.path, got.etag, got.lastModified}, false,
                       static_cast<int64_t>(got.body.size()));
  }

 private:
  const Upstream& upstream_;
  const Context& ctx_;
  const std::vector<PrefetchJob>& jobs_;
  const std::string& staging_;
  const ReuseSource& reuse_;
  Tallies& tallies_;
};

// Four workers that take the listed files in order until none is left or
// the context has ended; the destructor joins them. Each worker has one
// download under way at a time, and starts the next one as soon as the
// file before has arrived: that file is checked and stored (and flushed)
// while the next one downloads, so that the hashing and the stores hide
// behind the upstream's answers. Files taken over from the active version
// need no download and are done on the way. The workers take the files
// themselves, so no hand-over sits between one answer and the next request.
class WorkerPool {
 public:
  WorkerPool(const JobRunner& runner, const Context& ctx, size_t jobs) : runner_(runner), ctx_(ctx), jobs_(jobs) {
    for (int i = 0; i < kWorkers; ++i) {
      workers_.emplace_back([this] {
        std::optional<Download> current = next();
        while (current) {
          current->fetched.wait();
          std::optional<Download> following = next();
          runner_.finish(*current);
          current = std::move(following);
        }
      });
    }
  }
  ~WorkerPool() { finish(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Waits until every worker has ended.
  void finish() {
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
  }

 private:
  // The download of the next listed file that needs one; none once the
  // list is used up or the context has ended.
  std::optional<Download> next() {
    while (!ctx_.err()) {
      const size_t i = next_.fetch_add(1);
      if (i >= jobs_) break;
      std::optional<Download> download;
      if (!runner_.begin(i, download)) return download;
    }
    return std::nullopt;
  }

  const JobRunner& runner_;
  const Context& ctx_;
  const size_t jobs_;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> workers_;
};

Error failureSummary(const PrefetchTally& tallies) {
  const auto& failures = tallies.failures;
  std::vector<std::string> sample(failures.begin(), failures.begin() + std::min(failures.size(), kSampleSize));
  int64_t n = static_cast<int64_t>(failures.size());
  if (tallies.writeFailed) return errorf("预取 %d 个文件失败（示例 %v），保留旧缓存", n, sample);
  return errorf("%w: 预取 %d 个文件失败（示例 %v），保留旧缓存", errUpstream, n, sample);
}

// The names that links gave files below `dir`: every directory flushed.
Error flushDirsBelow(const std::string& dir) {
  auto [entries, err] = fs::listDir(dir);
  if (err) return err;
  Error first = fs::flushDir(dir);
  for (const fs::DirEntry& e : entries) {
    if (!e.isDir) continue;
    Error sub = flushDirsBelow(fs::join({dir, e.name}));
    if (!first) first = sub;
  }
  return first;
}

// The listed files once, in list order, with what their downloads brought.
std::vector<ListedFile> listedOnce(const std::vector<ListedFile>& perJob) {
  std::vector<ListedFile> listed;
  std::unordered_map<std::string, size_t> at;
  for (const ListedFile& f : perJob) {
    auto [it, fresh] = at.emplace(f.path, listed.size());
    if (fresh) {
      listed.push_back(f);
    } else {
      listed[it->second] = f;  // the last download of a path listed twice is the stored one
    }
  }
  return listed;
}

}  // namespace

std::pair<DownloadCounts, Error> Prefetcher::run(const Context& ctx, const DownloadOrder& order) {
  MutexLock downloading(mu_);
  auto [jobs, listErr] = planJobs(ctx, order);
  if (listErr) return {{}, listErr};

  const std::string stagingPath = layout_.stagingDir(order.version);
  if (Error err = layout_.refuseLinked(layout_.versions())) return {{}, err};
  (void)fs::removeAll(stagingPath);  // left by an earlier run that was killed
  if (Error err = fs::makeDirs(stagingPath, kDirMode)) return {{}, err};
  StagingDir staging(stagingPath);
  crashPoint("prefetch.staged", stagingPath);

  auto [tally, downloadErr] = download(ctx, order, jobs, stagingPath);
  if (downloadErr) return {{}, downloadErr};
  if (Error err = commit(order, staging, tally)) return {{}, err};
  return {DownloadCounts{tally.stored, tally.reused, tally.bytes}, Error()};
}

std::pair<std::vector<PrefetchJob>, Error> Prefetcher::planJobs(const Context& ctx, const DownloadOrder& order) const {
  if (order.release) return {jobsOf(order.release->manifest), Error()};
  FetchResult listDoc = upstream_.fetch(ctx, kFileListDoc.path(), FetchOptions{.bodyLimit = kFileListDoc.sizeLimit});
  if (listDoc.err) return {{}, errorf("%w: 拉取 filelist.json：%v", errUpstream, listDoc.err)};
  if (listDoc.status != 200) return {{}, errorf("%w: filelist.json 状态 %d", errUpstream, listDoc.status)};
  auto [list, readErr] = readFileList(listDoc.body);
  if (readErr) return {{}, errorf("%w: 解析 filelist.json：%v", errUpstream, readErr)};
  return {jobsOf(list), Error()};
}

std::pair<PrefetchTally, Error> Prefetcher::download(const Context& ctx, const DownloadOrder& order,
                                                     const std::vector<PrefetchJob>& jobs,
                                                     const std::string& staging) const {
  // A forced re-download takes nothing over: it is the way to get every
  // byte afresh.
  const ReuseSource reuse(order.afresh ? nullptr : active_.content());
  Tallies reports(jobs.size());
  {
    JobRunner runner(upstream_, ctx, jobs, staging, reuse, reports);
    WorkerPool pool(runner, ctx, jobs.size());
    pool.finish();
  }
  PrefetchTally tally = reports.outcome();
  // Failures caused by the cancellation are not reported as such.
  if (Error err = ctx.err()) return {PrefetchTally(), err};
  if (!tally.failures.empty()) return {PrefetchTally(), failureSummary(tally)};
  return {std::move(tally), Error()};
}

Error Prefetcher::commit(const DownloadOrder& order, StagingDir& staging, const PrefetchTally& tally) const {
  // The marker means complete: written only once every file is on the disk,
  // which each store made sure of (durably, while the next file downloaded)
  // and the names that files taken over got are now.
  if (tally.tookOver) {
    if (Error err = flushDirsBelow(staging.path())) return err;
  }
  crashPoint("prefetch.flushed", staging.path());
  auto files = std::make_shared<const VersionFiles>(
      listedOnce(tally.listed), order.release ? std::optional<Release>(*order.release) : std::nullopt);
  if (Error err = files->write(staging.path())) return err;
  crashPoint("prefetch.recorded", staging.path());
  if (Error err = Layout::markComplete(staging.path())) return err;

  // On-demand stores into the version directory are held off while it is
  // swapped, so that none recreates it between the two renames.
  const std::string& v = order.version;
  const std::string versionDir = layout_.versionDir(v);
  permits_.beginSwap(versionDir);
  Error swapErr = swapDir(staging.path(), versionDir, layout_.displacedDir(v));
  permits_.endSwap();
  if (swapErr) return swapErr;
  staging.keep();

  if (Error err = layout_.recordVersion(v)) return err;
  active_.switchTo(v, versionDir, files);
  log_.printf("缓存已切换到版本 %s（%d 个文件）", v, tally.stored);
  return Error();
}

namespace {

// Whether `content` is a complete version that an earlier build switched
// in, without the record of its files.
bool unrecorded(const ServedContent& content) { return !content.version.empty() && !content.files->known(); }

// The files below `dir` (relative path `relative`, "" for `dir` itself) as
// request paths, in name order: those an add-in may have, no name of the
// cache's own, no link.
void filesBelow(const std::string& dir, const std::string& relative, std::vector<ListedFile>& out) {
  auto [entries, err] = fs::listDir(relative.empty() ? dir : fs::join({dir, relative}));
  if (err) return;
  for (const fs::DirEntry& e : entries) {
    const std::string path = relative + "/" + e.name;
    if (e.isDir) {
      filesBelow(dir, path, out);
    } else if (!e.isLink && safePath(path) && !Layout::shadowsOwnName(path)) {
      out.push_back(ListedFile{path, "", ""});
    }
  }
}

}  // namespace

Error Prefetcher::recordListed(const Context& ctx, const DownloadOrder& order) {
  MutexLock downloading(mu_);
  const std::shared_ptr<ServedContent> content = active_.content();
  if (!unrecorded(*content) || content->version != order.version) return Error();
  auto [jobs, listErr] = planJobs(ctx, order);
  if (listErr) return listErr;
  std::vector<ListedFile> listed;
  for (const PrefetchJob& job : jobs) listed.push_back(ListedFile{job.path, "", ""});
  return keepRecord(*content, std::make_shared<const VersionFiles>(
                                  listedOnce(listed), order.release ? std::optional<Release>(*order.release) : std::nullopt));
}

Error Prefetcher::recordOnDisk() {
  MutexLock downloading(mu_);
  const std::shared_ptr<ServedContent> content = active_.content();
  if (!unrecorded(*content) || !dirComplete(content->dir)) return Error();
  std::vector<ListedFile> listed;
  filesBelow(content->dir, "", listed);
  return keepRecord(*content, std::make_shared<const VersionFiles>(std::move(listed), std::nullopt));
}

Error Prefetcher::keepRecord(const ServedContent& content, std::shared_ptr<const VersionFiles> files) const {
  if (Error err = layout_.refuseLinked(content.dir)) return err;
  if (Error err = files->write(content.dir)) return err;
  log_.printf("版本 %s 补记了文件清单（%d 个文件）", content.version, files->listed().size());
  // The same version and directory, now with its files known: what is held
  // in memory goes, the next request reads the directory again.
  active_.switchTo(content.version, content.dir, std::move(files));
  return Error();
}

// Each rename is on the disk before the next step: a run that ends between
// them leaves a complete copy that the next start puts back (recovery.h).
Error swapDir(const std::string& staging, const std::string& versionDir, const std::string& displaced) {
  (void)fs::removeAll(displaced);
  bool movedAside = false;
  if (auto [info, err] = fs::stat(versionDir); !err) {
    if (Error moveErr = fs::rename(versionDir, displaced, fs::Flush::durable)) {
      return errorf("移开旧缓存目录：%w", moveErr);
    }
    movedAside = true;
    crashPoint("swap.moved-aside", displaced);
  }
  if (Error err = fs::rename(staging, versionDir, fs::Flush::durable)) {
    if (movedAside) (void)fs::rename(displaced, versionDir, fs::Flush::durable);
    return errorf("切换缓存目录：%w", err);
  }
  crashPoint("swap.moved-in", versionDir);
  if (movedAside) {
    (void)fs::removeAll(displaced);
    crashPoint("swap.removed-old", displaced);
  }
  return Error();
}

}  // namespace pw
