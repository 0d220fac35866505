#include "cache/prefetch.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/crash_point.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/path_rules.h"
#include "cache/active_version.h"
#include "cache/layout.h"
#include "cache/store.h"
#include "cache/store_permits.h"
#include "cache/sync_outcome.h"
#include "cache/upstream.h"
#include "cache/upstream_docs.h"
#include "platform/fs.h"

namespace pw {
namespace {

constexpr int kWorkers = 4;
constexpr size_t kSampleSize = 3;

// What the workers of one download report, under its own lock. Read
// without it once the workers have been joined.
struct Tallies {
  Mutex mu;
  std::vector<std::string> failures GUARDED_BY(mu);  // in the order they were recorded
  bool writeFailed GUARDED_BY(mu) = false;
  int64_t stored GUARDED_BY(mu) = 0;

  void fail(std::string text, bool inStoring) EXCLUDES(mu) {
    MutexLock lock(mu);
    failures.push_back(std::move(text));
    if (inStoring) writeFailed = true;
  }
  void storedOne() EXCLUDES(mu) {
    MutexLock lock(mu);
    ++stored;
  }

  // What was reported, taken once the workers are done.
  struct Outcome {
    std::vector<std::string> failures;
    bool writeFailed = false;
    int64_t stored = 0;
  };
  Outcome outcome() EXCLUDES(mu) {
    MutexLock lock(mu);
    return Outcome{failures, writeFailed, stored};
  }
};

// "js/app.js" and "/js/app.js" both ask for "/js/app.js"; only one leading
// "/" is taken off, so "//x" stays "//x".
std::string requestPathOf(std::string_view entry) {
  if (entry.starts_with('/')) entry.remove_prefix(1);
  return "/" + std::string(entry);
}

// One listed file on its way: its path and the fetch that brings it.
struct Download {
  std::string path;
  std::future<FetchResult> fetched;
};

// Starts fetching `path`; none when the path is refused (tallied).
std::optional<Download> startDownload(const Upstream& upstream, const Context& ctx, std::string path, Tallies& tallies) {
  if (!safePath(path)) {
    tallies.fail(path + "（非法路径）", false);
    return std::nullopt;
  }
  auto promise = std::make_shared<std::promise<FetchResult>>();
  Download download{path, promise->get_future()};
  upstream.start(ctx, path, [promise](FetchResult got) { promise->set_value(std::move(got)); });
  return download;
}

// Stores what a download brought, flushed to the disk at once.
void storeDownload(const std::string& path, const FetchResult& got, const std::string& staging, Tallies& tallies) {
  if (got.err || got.status != 200) {
    tallies.fail(format("%s（status=%d err=%v）", path, got.status, got.err), false);
    return;
  }
  if (Error err = storeTo(staging, path, got.body, got.contentType, fs::Flush::durable)) {
    tallies.fail(format("%s（写缓存 %v）", path, err), true);
    return;
  }
  tallies.storedOne();
}

// Four workers that take the listed paths in order until none is left or
// the context has ended; the destructor joins them. Each worker has one
// fetch under way at a time, and starts the next one as soon as the file
// before has arrived: that file is stored (and flushed) while the next one
// downloads, so the stores hide behind the upstream's answers. The workers
// take the paths themselves, so no hand-over sits between one answer and
// the next request.
class WorkerPool {
 public:
  WorkerPool(const Upstream& upstream, const Context& ctx, const std::vector<std::string>& entries, const std::string& staging,
             Tallies& tallies)
      : entries_(entries) {
    for (int i = 0; i < kWorkers; ++i) {
      workers_.emplace_back([this, &upstream, &ctx, &staging, &tallies] {
        std::optional<Download> current = next(upstream, ctx, tallies);
        while (current) {
          FetchResult got = current->fetched.get();
          std::optional<Download> following = next(upstream, ctx, tallies);
          storeDownload(current->path, got, staging, tallies);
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
  // The download of the next listed path; none once the list is used up or
  // the context has ended.
  std::optional<Download> next(const Upstream& upstream, const Context& ctx, Tallies& tallies) {
    while (!ctx.err()) {
      const size_t i = next_.fetch_add(1);
      if (i >= entries_.size()) break;
      if (std::optional<Download> download = startDownload(upstream, ctx, requestPathOf(entries_[i]), tallies)) {
        return download;
      }
    }
    return std::nullopt;
  }

  const std::vector<std::string>& entries_;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> workers_;
};

// Removes a staging directory on the way out unless told to keep it.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (!kept_) (void)fs::removeAll(path_);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

Error failureSummary(const Tallies::Outcome& tallies) {
  const auto& failures = tallies.failures;
  std::vector<std::string> sample(failures.begin(), failures.begin() + std::min(failures.size(), kSampleSize));
  int64_t n = static_cast<int64_t>(failures.size());
  if (tallies.writeFailed) return errorf("预取 %d 个文件失败（示例 %v），保留旧缓存", n, sample);
  return errorf("%w: 预取 %d 个文件失败（示例 %v），保留旧缓存", errUpstream, n, sample);
}

}  // namespace

std::pair<int64_t, Error> Prefetcher::run(const Context& ctx, const std::string& v, bool force) {
  MutexLock downloading(mu_);
  if (!force) {
    auto [name, dir] = active_.snapshot();
    if (name == v && dirComplete(dir)) return {0, Error()};
  }

  FetchResult listDoc = upstream_.fetch(ctx, "/filelist.json");
  if (listDoc.err) return {0, errorf("%w: 拉取 filelist.json：%v", errUpstream, listDoc.err)};
  if (listDoc.status != 200) return {0, errorf("%w: filelist.json 状态 %d", errUpstream, listDoc.status)};
  auto [entries, readErr] = readFileList(listDoc.body);
  if (readErr) return {0, errorf("%w: 解析 filelist.json：%v", errUpstream, readErr)};

  const std::string staging = layout_.stagingDir(v);
  if (Error err = layout_.refuseLinked(layout_.versions())) return {0, err};
  (void)fs::removeAll(staging);  // left by an earlier run that was killed
  if (Error err = fs::makeDirs(staging, 0755)) return {0, err};
  RemoveOnExit stagingGuard(staging);
  crashPoint("prefetch.staged", staging);

  Tallies reports;
  {
    WorkerPool pool(upstream_, ctx, entries, staging, reports);
    pool.finish();
  }
  const Tallies::Outcome tallies = reports.outcome();
  // Failures caused by the cancellation are not reported as such.
  if (Error err = ctx.err()) return {0, err};
  if (!tallies.failures.empty()) return {0, failureSummary(tallies)};

  // The marker means complete: written only once every file is on the disk,
  // which each store made sure of (durably, while the next file downloaded).
  crashPoint("prefetch.flushed", staging);
  if (Error err = Layout::markComplete(staging)) return {0, err};

  // On-demand stores into the version directory are held off while it is
  // swapped, so that none recreates it between the two renames.
  const std::string versionDir = layout_.versionDir(v);
  permits_.beginSwap(versionDir);
  Error swapErr = swapDir(staging, versionDir, layout_.displacedDir(v));
  permits_.endSwap();
  if (swapErr) return {0, swapErr};
  stagingGuard.keep();

  if (Error err = layout_.recordVersion(v)) return {0, err};
  active_.switchTo(v, versionDir);
  log_.printf("缓存已切换到版本 %s（%d 个文件）", v, tallies.stored);
  return {tallies.stored, Error()};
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
