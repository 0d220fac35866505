#ifndef PW_CACHE_FILE_ANSWER_H_
#define PW_CACHE_FILE_ANSWER_H_

#include <memory>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cache/served_file.h"

namespace pw {

// What the service answers to a request for one of the add-in's files.
struct FileAnswer {
  enum class Kind {
    hit,                  // from the cache
    miss,                 // fetched from the upstream, which answered 200
    upstream,             // the upstream's answer with another status and a body, relayed
    badPath,              // a path that may not be served
    upstreamUnreachable,  // no usable answer from the upstream; `err` tells why
    upstreamEmpty,        // another status than 200 without a body; `status` tells which
    // While keys are trusted: a path that the active release does not list,
    notInRelease,
    // or a file whose bytes from the upstream are not as it lists them
    // (`err` tells how), with no good copy in the cache.
    notAsListed,
  };
  Kind kind = Kind::badPath;
  std::shared_ptr<const ServedFile> file;  // for hit, miss and upstream
  // For a hit: the same bytes as an open file, to send from there instead
  // of from memory (OpenFiles); none when they go from memory.
  std::shared_ptr<const SendableFile> sendFrom;
  Error err;
  int status = 0;

  static FileAnswer of(Kind kind, std::shared_ptr<const ServedFile> file) {
    return {kind, std::move(file), nullptr, {}, 0};
  }
  static FileAnswer refusal(Kind kind, Error err = Error(), int status = 0) {
    return {kind, nullptr, nullptr, err, status};
  }
};

// A file request answered at once (a hit held in memory, a refusal), or the
// task that finds the answer (a read from the disk, a fill from the
// upstream): it waits without holding a thread and resumes on the awaiting
// coroutine's executor.
using FileLookup = std::variant<FileAnswer, boost::asio::awaitable<FileAnswer>>;

}  // namespace pw

#endif  // PW_CACHE_FILE_ANSWER_H_
