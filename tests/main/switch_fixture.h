#ifndef PW_TESTS_MAIN_SWITCH_FIXTURE_H_
#define PW_TESTS_MAIN_SWITCH_FIXTURE_H_

// What the crash and kill tests of a version switch share: a cache that
// serves version A, an upstream that offers a new copy and can be taken
// down, and the checks made after a restart.

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/version_files.h"
#include "support/fake_upstream.h"
#include "support/loopback_http.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_release.h"

namespace pw::test {

// One copy of a version: its name, its files by request path, and the
// sequence number of its release when releases are signed.
struct VersionCopy {
  std::string label;  // tells copies of one name apart in messages
  std::string name;
  std::map<std::string, std::string> files;  // "/js/app.js" -> bytes
  uint64_t sequence = 1;

  TestRelease release() const {
    TestRelease r{.version = name, .sequence = sequence};
    for (const auto& [path, body] : files) r.files[path.substr(1)] = body;
    return r;
  }
};

inline VersionCopy copyOf(const std::string& label, const std::string& name, const std::vector<std::string>& paths,
                          uint64_t sequence = 1) {
  VersionCopy c{label, name, {}, sequence};
  for (const std::string& p : paths) c.files[p] = label + " of " + p + "\n" + std::string(p.size() * 37, 'x');
  return c;
}

class SwitchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freePort();
    ASSERT_NE(port, 0);
  }

  // From here on releases are signed by a key that the service trusts.
  void signReleases() {
    signer = std::make_unique<TestSigner>();
    writeAll(keys.sub("signer.pub"), signer->publicPem());
  }

  // The cache as a run that switched to `copy` left it, and nothing else.
  void install(const VersionCopy& copy) {
    for (const auto& entry : std::filesystem::directory_iterator(cache.path())) std::filesystem::remove_all(entry);
    const std::string dir = cache.sub("versions/" + copy.name);
    std::vector<ListedFile> listed;
    for (const auto& [path, body] : copy.files) {
      writeAll(dir + path, body);
      writeAll(dir + path + ".meta", "text/plain");
      listed.push_back(ListedFile{path, etagOf(body), ""});
    }
    std::optional<Release> release;
    if (signer) {
      const std::string manifest = copy.release().manifest();
      release = Release{readReleaseManifest(manifest).first, manifest, signaturesOf(manifest, {signer.get()})};
      writeAll(cache.sub("release-sequence"), std::to_string(copy.sequence) + "\n");
    }
    EXPECT_FALSE(VersionFiles(std::move(listed), std::move(release)).write(dir));
    writeAll(dir + "/.complete", "ok\n");
    writeAll(cache.sub("current.txt"), copy.name + "\n");
  }

  // The upstream offers `copy`, or answers 503 to everything while down.
  void offer(const VersionCopy& copy) {
    up.route("/wps/version.json", answer(R"({"version":")" + copy.name + "\"}"));
    std::string list = "[";
    for (const auto& [path, body] : copy.files) {
      list += (list.size() > 1 ? ",\"" : "\"") + path.substr(1) + "\"";
      up.route("/wps" + path, answer(body));
    }
    up.route("/wps/filelist.json", answer(list + "]"));
    if (signer) {
      const std::string manifest = copy.release().manifest();
      up.route("/wps/release.json", answer(manifest));
      up.route("/wps/release.json.sig", answer(signaturesOf(manifest, {signer.get()})));
    }
  }

  std::vector<std::string> serveArgs() const {
    std::vector<std::string> args = {"serve", "-port",        std::to_string(port), "-upstream", up.url() + "/wps",
                                     "-cache", cache.path(), "-log",               ""};
    if (signer) args.insert(args.end(), {"-trust", keys.sub("signer.pub")});
    return args;
  }

  // With the upstream down: which of `copies` the service serves. Every file
  // of that copy must come from the cache byte for byte; anything else
  // (no version, a mixture, a missing file) fails the test.
  std::optional<VersionCopy> servedCopy(const std::vector<VersionCopy>& copies) {
    auto [status, health] = getHealth(port);
    EXPECT_EQ(status, 200);
    for (const VersionCopy& c : copies) {
      if (health.find("\"version\":\"" + c.name + "\"") == std::string::npos) continue;
      if (httpGet(port, c.files.begin()->first).body != c.files.begin()->second) continue;
      for (const auto& [path, body] : c.files) {
        WireResponse got = httpGet(port, path);
        EXPECT_EQ(got.status, 200) << c.label << " " << path;
        EXPECT_EQ(got.body, body) << c.label << " " << path;
        EXPECT_EQ(std::string(got.headers["X-Quillfen-Cache"]), "hit") << c.label << " " << path;
      }
      return c;
    }
    ADD_FAILURE() << "serves none of the copies: " << health;
    return std::nullopt;
  }

  // Asks for a check until one runs (the start-up check may hold the turn);
  // its status word.
  std::string syncOnce(const std::string& target = "/__sync") {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      WireResponse r = postSync(port, target);
      if (r.body.find("\"busy\"") == std::string::npos || std::chrono::steady_clock::now() > giveUp) {
        size_t at = r.body.find("\"status\":\"");
        if (at == std::string::npos) return r.body.empty() ? "<no answer>" : r.body;
        at += 10;
        return r.body.substr(at, r.body.find('"', at) - at);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Nothing but the active version, "live" and the record is left.
  void expectNoLeftovers(const VersionCopy& active) {
    const std::string dir = "versions/" + active.name;
    std::vector<std::string> want = {"current.txt", "live", "versions", dir, dir + "/.complete", dir + "/.files..json"};
    if (signer) want.insert(want.end(), {"release-sequence", dir + "/.release..json", dir + "/.release..sig"});
    for (const auto& [path, body] : active.files) {
      for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        want.push_back("versions/" + active.name + path.substr(0, slash));
      }
      want.push_back("versions/" + active.name + path);
      want.push_back("versions/" + active.name + path + ".meta");
    }
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(listTree(cache.path()), want);
    EXPECT_EQ(readAll(cache.sub("current.txt")), active.name + "\n");
  }

  std::atomic<bool> down{false};
  FakeUpstream up;
  TempDir cache;
  TempDir keys;
  std::unique_ptr<TestSigner> signer;  // while releases are signed
  int port = 0;

 private:
  // The upstream's tag of a file's bytes: a file a download already has is
  // answered 304.
  static std::string etagOf(const std::string& body) {
    return "\"" + std::to_string(std::hash<std::string>{}(body)) + "\"";
  }

  FakeHandler answer(std::string body) {
    return [this, body = std::move(body)](const FakeRequest& r) {
      if (down) return FakeResponse{.status = 503};
      const std::string etag = etagOf(body);
      if (r.header("If-None-Match") == etag) {
        return FakeResponse{.status = 304, .contentType = std::nullopt, .headers = {{"ETag", etag}}};
      }
      return FakeResponse{.body = body, .contentType = "text/plain", .headers = {{"ETag", etag}}};
    };
  }
};

}  // namespace pw::test

#endif  // PW_TESTS_MAIN_SWITCH_FIXTURE_H_
