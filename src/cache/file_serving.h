#ifndef PW_CACHE_FILE_SERVING_H_
#define PW_CACHE_FILE_SERVING_H_

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/context.h"
#include "base/detached_work.h"
#include "base/logger.h"
#include "cache/file_answer.h"
#include "cache/flight_group.h"
#include "cache/hit_index.h"

namespace pw {

class ActiveVersion;
class Layout;
struct ServedContent;
class StorePermits;
struct ReleaseTrust;
class SyncControl;
class Upstream;
struct FetchResult;
struct ReleaseFile;

// The longest a request for a file that is not cached waits for the first
// version check to end: the version it downloads may soon hold the file.
inline constexpr std::chrono::seconds kReadyWait{2};

// Answers requests for the add-in's files from the active content: a file
// held in memory at once; else, on the blocking pool, from the disk (which
// fills the hit index); else from the upstream ("miss"), one fetch per file
// however many requests ask for it meanwhile. A fetched file is held in
// memory and answered at once; its store into the content directory (while
// that is still the active one) and the store's flush follow on the pool,
// and a store that a crash cuts short leaves nothing to serve.
//
// A complete version's directory only ever holds that version: a file read
// from it that its release manifest lists is served once its size and
// SHA-256 are found as listed (a file too big to hold is checked once per
// look of the disk that finds it changed), and a fill stores into it only
// what is known to be the version's (with a manifest, the bytes it lists;
// without one, a path the version did not list). A listed file missing,
// unreadable or changed is fetched and answered "upstream" when the bytes
// cannot be told to be the version's, and the next check repairs the
// version. While keys are trusted, only the paths that the active release
// lists are served, and from the upstream only with the bytes it lists.
//
// No call here waits on a disk or the network on the caller's thread: what
// waits is the returned task's, which holds no thread meanwhile.
//
// Thread safety: safe for use by many threads; the state is the parts'
// (each with its own lock) and the flight table's. The parts it is given
// outlive it.
class FileServing {
 public:
  FileServing(const Layout& layout, ActiveVersion& active, SyncControl& control, const Upstream& upstream,
              StorePermits& permits, const ReleaseTrust& trust, BlockingPool& pool, const Context& lifetime,
              Logger& log)
      : layout_(layout), active_(active), control_(control), upstream_(upstream), permits_(permits), trust_(trust),
        pool_(pool.executor()), lifetime_(lifetime), log_(log) {}
  FileServing(const FileServing&) = delete;
  FileServing& operator=(const FileServing&) = delete;

  // The answer for request path `p` (decoded, "/" first), or the task that
  // finds it. Until the first version check has ended, a file that is not
  // cached waits for it up to kReadyWait, whatever becomes of the client.
  FileLookup serve(std::string p);

  // Waits until the work handed to the pool without an answer waiting for it
  // (stores, looks) has run: before the parts it uses go.
  void waitForDetachedWork() { detached_.wait(); }

  // How many requests share the run for `p` in content directory `dir` now.
  long sharers(const std::string& dir, const std::string& p) const { return flights_.sharers(dir + "|" + p); }

 private:
  struct DiskLook;

  boost::asio::awaitable<FileAnswer> later(std::shared_ptr<ServedContent> content, std::string p,
                                           std::shared_ptr<const HitIndex::Entry> expired);
  boost::asio::awaitable<FileAnswer> shared(std::shared_ptr<ServedContent> content, std::string p);
  boost::asio::awaitable<DiskLook> look(std::shared_ptr<ServedContent> content, std::string p);
  boost::asio::awaitable<FileAnswer> fill(std::shared_ptr<ServedContent> content, std::string p);
  struct Fetched {
    FileAnswer answer;
    bool storable = false;
  };
  Fetched judge(const ServedContent& content, const std::string& p, const FetchResult& res,
                const std::shared_ptr<const std::string>& bytes, const Error& mismatch) const;
  DiskLook readFromDisk(ServedContent& content, const std::string& p, const ReleaseFile* listed);
  boost::asio::awaitable<void> keep(std::shared_ptr<ServedContent> content, std::string p,
                                    std::shared_ptr<const std::string> bytes, std::string ctype);
  void store(ServedContent& content, const std::string& p, const std::shared_ptr<const HitIndex::Entry>& entry,
             const std::string& bytes, const std::string& ctype);
  void lookLater(std::shared_ptr<ServedContent> content, std::string p, std::shared_ptr<const HitIndex::Entry> entry);
  std::shared_ptr<const SendableFile> openFileFor(const std::shared_ptr<ServedContent>& content, const std::string& p,
                                                  const std::shared_ptr<const HitIndex::Entry>& entry);

  const Layout& layout_;
  ActiveVersion& active_;
  SyncControl& control_;
  const Upstream& upstream_;
  StorePermits& permits_;
  const ReleaseTrust& trust_;
  const boost::asio::any_io_executor pool_;  // the blocking pool's
  const Context& lifetime_;
  Logger& log_;
  FlightGroup<FileAnswer> flights_;
  DetachedWork detached_;
};

}  // namespace pw

#endif  // PW_CACHE_FILE_SERVING_H_
