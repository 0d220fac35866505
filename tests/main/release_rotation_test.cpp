// Twenty releases in a row as a publisher makes them with `release`, its
// key rotated on the way (the old key alone, both keys, the new key alone),
// taken by clients that trust the keys: none of them is refused, also not
// by a client that was off while both keys signed; a client that trusts one
// key alone takes exactly the releases that key signed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cache/release_trust.h"
#include "cache/shim.h"
#include "main/publisher_commands.h"
#include "support/fake_upstream.h"
#include "support/recording_logger.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

using test::FakeResponse;

constexpr int kReleases = 20;
// Releases 1 to 7 are signed by the old key, 8 to 14 by both, 15 to 20 by
// the new one.
enum class Signers { oldKey, both, newKey };
Signers signersOf(int release) { return release <= 7 ? Signers::oldKey : release <= 14 ? Signers::both : Signers::newKey; }

class ReleaseRotation : public ::testing::Test {
 protected:
  CommandStreams quiet() {
    return {[](std::string_view) {}, [this](std::string_view s) { publisherErrors += s; }};
  }
  std::string keyPath(const std::string& name, const char* ext) const { return dir.sub(name + ext); }

  // Release `n`: one module changed, one added, then `release` over the site
  // and every file of it offered under /wps.
  void publish(int n) {
    test::writeAll(dir.sub("site/index.html"), "<p>release " + std::to_string(n));
    test::writeAll(dir.sub("site/js/m" + std::to_string(n) + ".js"), "m" + std::to_string(n) + "();");
    std::vector<std::string> args = {"-dir", dir.sub("site"), "-version", "1." + std::to_string(n)};
    if (signersOf(n) != Signers::newKey) args.insert(args.end(), {"-key", keyPath("old", ".key")});
    if (signersOf(n) != Signers::oldKey) args.insert(args.end(), {"-key", keyPath("new", ".key")});
    ASSERT_FALSE(cmdRelease(args, quiet())) << publisherErrors;
    for (const std::string& p : test::listTree(dir.sub("site"))) {
      up.route("/wps/" + p, FakeResponse{.body = test::readAll(dir.sub("site/" + p))});
    }
  }

  struct Client {
    std::string name;
    std::vector<std::string> keys;  // "old", "new"
    std::unique_ptr<test::TempDir> cache = std::make_unique<test::TempDir>();
  };

  // One check of `client`: its error.
  Error check(const Client& client) {
    std::vector<std::string> files;
    for (const std::string& k : client.keys) files.push_back(keyPath(k, ".pub"));
    std::string list;
    for (const std::string& f : files) list += (list.empty() ? "" : ",") + f;
    auto [keys, keyErr] = loadTrustedKeys(list);
    EXPECT_FALSE(keyErr) << keyErr.text();
    Shim shim(up.url() + "/wps", client.cache->path(), &logger, ShimTimings(), nullptr,
              ReleaseTrust{std::move(keys), "kavinorwps", "stable"});
    return test::runTask(shim.syncNow(false, Context::background())).second;
  }

  test::TempDir dir;
  test::FakeUpstream up;
  test::RecordingLogger logger;
  std::string publisherErrors;
};

TEST_F(ReleaseRotation, TwentyReleasesWithAKeyRotationAreNeverFalselyRefused) {
  ASSERT_FALSE(cmdKeygen({"-out", dir.sub("old")}, quiet()));
  ASSERT_FALSE(cmdKeygen({"-out", dir.sub("new")}, quiet()));
  Client always{"always on, both keys", {"old", "new"}};
  Client returning{"off while both keys signed", {"old", "new"}};
  Client oldOnly{"the old key alone", {"old"}};
  Client newOnly{"the new key alone", {"new"}};

  for (int n = 1; n <= kReleases; ++n) {
    SCOPED_TRACE("release " + std::to_string(n));
    publish(n);
    const std::string version = "1." + std::to_string(n);
    EXPECT_FALSE(check(always)) << always.name;
    if (signersOf(n) != Signers::both) {
      EXPECT_FALSE(check(returning)) << returning.name;
    }

    Error oldErr = check(oldOnly);
    Error newErr = check(newOnly);
    EXPECT_EQ(!oldErr, signersOf(n) != Signers::newKey) << oldErr.text();
    EXPECT_EQ(!newErr, signersOf(n) != Signers::oldKey) << newErr.text();
    for (const Error& refused : {oldErr, newErr}) {
      if (refused) {
        EXPECT_NE(refused.text().find("没有受信任密钥的签名"), std::string::npos) << refused.text();
      }
    }
    for (const Client* c : {&always, &returning}) {
      if (c == &returning && signersOf(n) == Signers::both) continue;
      EXPECT_EQ(test::readAll(c->cache->sub("current.txt")), version + "\n") << c->name;
      EXPECT_EQ(test::readAll(c->cache->sub("versions/" + version + "/index.html")), "<p>release " + std::to_string(n))
          << c->name;
      EXPECT_EQ(test::readAll(c->cache->sub("release-sequence")), std::to_string(n) + "\n") << c->name;
    }
  }
}

}  // namespace
}  // namespace pw
