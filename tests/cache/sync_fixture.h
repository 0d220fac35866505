#ifndef PW_TESTS_CACHE_SYNC_FIXTURE_H_
#define PW_TESTS_CACHE_SYNC_FIXTURE_H_

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <variant>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "cache/release_trust.h"
#include "cache/shim.h"
#include "platform/fs.h"
#include "support/fake_upstream.h"
#include "support/recording_logger.h"
#include "support/run_task.h"
#include "support/shim_access.h"
#include "support/temp_dir.h"
#include "support/test_release.h"

// A cache root, a fake upstream under "/wps" and a logger that keeps its
// lines: what the version-check and download tests share.
namespace pw::test {

using FileSet = std::vector<std::pair<std::string, std::string>>;  // list entry, body

inline ShimTimings noCooldowns() {
  ShimTimings t;
  t.checkCooldown = std::chrono::nanoseconds(0);
  t.forceCooldown = std::chrono::nanoseconds(0);
  return t;
}

// A client's check (Shim::syncNow), waited for on this thread.
inline std::pair<SyncResult, Error> syncNow(Shim& shim, const Context& ctx, bool force) {
  return runTask(shim.syncNow(force, ctx));
}

// The answer to a request for `p`, waited for on this thread.
inline FileAnswer serveNow(Shim& shim, const std::string& p) {
  FileLookup lookup = shim.serve(p);
  if (auto* now = std::get_if<FileAnswer>(&lookup)) return *now;
  return runTask(std::get<boost::asio::awaitable<FileAnswer>>(std::move(lookup)));
}

// The bytes of an answer held in memory ("" for none).
inline std::string bodyOf(const FileAnswer& answer) {
  return answer.file && answer.file->bytes ? *answer.file->bytes : std::string();
}

// The download and switch of version `v` alone, without a check around it.
inline std::pair<int64_t, Error> prefetch(Shim& shim, const Context& ctx, const std::string& v, bool force) {
  auto [counts, err] = ShimTestAccess::prefetcher(shim).run(ctx, DownloadOrder{.version = v, .afresh = force});
  return {counts.stored, err};
}

class SyncFixture : public ::testing::Test {
 protected:
  std::string base() const { return up.url() + "/wps"; }
  std::unique_ptr<Shim> newShim(ShimTimings timings = noCooldowns()) {
    return std::make_unique<Shim>(base(), cache, &logger, timings);
  }
  // A Shim that takes only releases signed by one of `signers`.
  std::unique_ptr<Shim> newTrustingShim(std::initializer_list<const TestSigner*> signers,
                                        ShimTimings timings = noCooldowns()) {
    ReleaseTrust trust{{}, "kavinorwps", "stable"};
    for (const TestSigner* s : signers) trust.keys.push_back(TrustedKey{s->id(), s->key().publicKey()});
    return std::make_unique<Shim>(base(), cache, &logger, timings, nullptr, std::move(trust));
  }

  void routeVersion(const std::string& body) { up.route("/wps/version.json", FakeResponse{.body = body}); }
  void routeList(const std::string& body) { up.route("/wps/filelist.json", FakeResponse{.body = body}); }
  // Offers `version` with the given files, listed in order; each entry is
  // served at "/wps/" + the entry without its leading "/".
  void publish(const std::string& version, const FileSet& files) {
    routeVersion(R"({"version":")" + version + R"("})");
    std::string list = "[";
    for (const auto& [entry, body] : files) {
      list += (list.size() > 1 ? ",\"" : "\"") + entry + "\"";
      std::string path = entry.starts_with('/') ? entry.substr(1) : entry;
      up.route("/wps/" + path, FakeResponse{.body = body, .contentType = "text/javascript"});
    }
    routeList(list + "]");
  }

  // Offers release `r`: version.json, filelist.json and the files as
  // publish() does, release.json, and release.json.sig signed by `signers`
  // (none: no signature file).
  void publishRelease(const TestRelease& r, std::initializer_list<const TestSigner*> signers = {}) {
    FileSet files;
    for (const auto& [path, body] : r.files) files.emplace_back(path, body);
    publish(r.version, files);
    const std::string manifest = r.manifest();
    up.route("/wps/release.json", FakeResponse{.body = manifest, .contentType = "application/json"});
    if (signers.size() > 0) {
      up.route("/wps/release.json.sig", FakeResponse{.body = signaturesOf(manifest, signers)});
    } else {
      up.removeRoute("/wps/release.json.sig");
    }
  }

  // Moves on to an empty cache root of its own (for one case of a table).
  void freshCache(const std::string& name) { cache = root.sub(name); }
  std::string at(const std::string& relative) const { return fs::join({cache, relative}); }
  std::string versionDir(const std::string& v) const { return fs::join({cache, "versions", v}); }
  std::string current() const { return readAll(at("current.txt")); }
  // A complete version directory on disk with one file, recorded as current.
  void installVersion(const std::string& v, const std::string& body = "old") {
    writeAll(fs::join({versionDir(v), "app.js"}), body);
    writeAll(fs::join({versionDir(v), ".complete"}), "ok\n");
    writeAll(at("current.txt"), v + "\n");
  }

  TempDir root;
  std::string cache = root.path();  // the cache root of the Shims made here
  FakeUpstream up;
  RecordingLogger logger;
};

}  // namespace pw::test

#endif  // PW_TESTS_CACHE_SYNC_FIXTURE_H_
