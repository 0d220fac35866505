// What a service that trusts a publisher's key does with releases and files
// that are not as the publisher made them: each is refused with a clear
// error, the old version stays active and on disk, and no staging copy is
// left; nothing it refuses is ever served.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cache/shim.h"
#include "cache/sync_fixture.h"
#include "support/test_release.h"

namespace pw {
namespace {

using test::FakeResponse;
using test::TestRelease;
using test::TestSigner;

class TamperTest : public test::SyncFixture {
 protected:
  // Version A (sequence 5) is active, switched to through a signed release.
  void SetUp() override {
    a = TestRelease{.version = "A", .sequence = 5, .files = {{"index.html", "<p>A"}, {"js/app.js", "a();"}}};
    publishRelease(a, {&signer});
    shim = newTrustingShim({&signer});
    auto [result, err] = test::syncNow(*shim, Context::background(), false);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(shim->active().first, "A");
  }

  // B changes one file and adds one; sequence 6.
  const std::string page = "<p>B" + std::string(1000, 'b');
  TestRelease b{.version = "B",
                .sequence = 6,
                .files = {{"index.html", page}, {"js/app.js", "a();"}, {"js/new.js", "n();"}}};
  TestRelease a;
  TestSigner signer;
  std::unique_ptr<Shim> shim;
};

// The tampered-with release B: what the upstream offers instead of it, and
// a part of the error that names the reason.
struct Tamper {
  const char* name;
  std::function<void()> offer;
  const char* reason;
};

TEST_F(TamperTest, RefusesEveryTamperedReleaseAndKeepsTheOldVersion) {
  auto signedBy = [this](const TestRelease& r, const TestSigner& s) {
    up.route("/wps/release.json", FakeResponse{.body = r.manifest()});
    up.route("/wps/release.json.sig", FakeResponse{.body = test::signaturesOf(r.manifest(), {&s})});
  };
  TestSigner stranger;
  const Tamper cases[] = {
      {"bad signature",
       [&] {
         // A's signature beside B's manifest.
         up.route("/wps/release.json.sig", FakeResponse{.body = test::signaturesOf(a.manifest(), {&signer})});
       },
       "release.json 的签名无效"},
      {"signature by an unknown key",
       [&] { signedBy(b, stranger); },
       "没有受信任密钥的签名"},
      {"no signature file", [&] { up.removeRoute("/wps/release.json.sig"); },
       "release.json.sig 状态 404"},
      {"manifest missing", [&] { up.removeRoute("/wps/release.json"); },
       "release.json 状态 404"},
      {"sequence lower than the active one",
       [&] {
         TestRelease older = b;
         older.sequence = 4;
         signedBy(older, signer);
       },
       "release.json 的序号 4 低于本机已切换到的 5"},
      {"sequence equal to the active one, other content",
       [&] {
         TestRelease same = b;
         same.sequence = 5;
         signedBy(same, signer);
       },
       "release.json 的序号 5 与本机已切换到的相同，内容却不同"},
      {"manifest version not version.json's",
       [&] {
         TestRelease other = b;
         other.version = "C";
         signedBy(other, signer);
       },
       "release.json 的版本 \"C\" 与 version.json 的 \"B\" 不符"},
      {"another add-in",
       [&] {
         TestRelease other = b;
         other.app = "otheraddin";
         signedBy(other, signer);
       },
       "release.json 属于加载项 \"otheraddin\"，本机只接受 \"kavinorwps\""},
      {"another channel",
       [&] {
         TestRelease other = b;
         other.channel = "beta";
         signedBy(other, signer);
       },
       "release.json 属于渠道 \"beta\"，本机只接受 \"stable\""},
      {"a file's hash wrong",
       [&] { up.route("/wps/index.html", FakeResponse{.body = std::string(page.size(), 'x')}); },
       "/index.html（与发布清单不符：SHA-256 不同）"},
      {"a file longer than listed",
       [&] {
         up.route("/wps/index.html", FakeResponse{.body = page + std::string(1 << 20, ' ')});
       },
       "/index.html（与发布清单不符：长于清单所列的 1004 字节）"},
      {"a file shorter than listed",
       [&] { up.route("/wps/index.html", FakeResponse{.body = "<p>"}); },
       "/index.html（与发布清单不符：只有 3 字节，清单所列为 1004 字节）"},
      {"a listed file missing", [&] { up.removeRoute("/wps/js/new.js"); },
       "/js/new.js（status=404 err=<nil>）"},
      {"a file changed on the server during the download",
       [&] {
         // The first half of the listed bytes and the second of others, as
         // a server sends a file that is replaced while it reads it.
         std::string mixed = page.substr(0, 500) + std::string(page.size() - 500, 'z');
         up.route("/wps/index.html", FakeResponse{.body = mixed});
       },
       "/index.html（与发布清单不符：SHA-256 不同）"},
      {"a malformed manifest, refused for its signature before it is parsed",
       [&] { up.route("/wps/release.json", FakeResponse{.body = "{\"format\":"}); },
       "release.json 的签名校验未通过"},
      {"a malformed signature file",
       [&] {
         up.route("/wps/release.json.sig", FakeResponse{.body = "{\"format\":\"quillfen-pagewick-signatures-1\"}"});
       },
       "解析 release.json.sig："},
  };
  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.name);
    publishRelease(b, {&signer});
    c.offer();

    auto [result, err] = test::syncNow(*shim, Context::background(), false);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(errUpstream)) << err.text();
    EXPECT_NE(err.text().find(c.reason), std::string::npos) << err.text();
    EXPECT_EQ(shim->active(), std::make_pair(std::string("A"), versionDir("A")));
    EXPECT_EQ(current(), "A\n");
    EXPECT_EQ(test::listDir(at("versions")), std::vector<std::string>{"A"}) << "no staging copy is left";
    EXPECT_EQ(test::readAll(fs::join({versionDir("A"), "index.html"})), "<p>A");
    EXPECT_EQ(test::bodyOf(test::serveNow(*shim, "/index.html")), "<p>A");
  }

  // The untampered release still goes through afterwards.
  publishRelease(b, {&signer});
  auto [result, err] = test::syncNow(*shim, Context::background(), false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.status, SyncStatus::updated);
  EXPECT_EQ(test::bodyOf(test::serveNow(*shim, "/js/new.js")), "n();");
  EXPECT_EQ(test::readAll(at("release-sequence")), "6\n");
}

TEST_F(TamperTest, ServesOnlyListedPathsWithTheirListedBytes) {
  const size_t before = up.totalRequests();
  FileAnswer unlisted = test::serveNow(*shim, "/js/other.js");
  EXPECT_EQ(unlisted.kind, FileAnswer::Kind::notInRelease);
  EXPECT_EQ(up.totalRequests(), before) << "an unlisted path is not even asked for";

  // A cached file altered on disk is never served; the listed bytes come
  // from the upstream and take its place.
  test::writeAll(fs::join({versionDir("A"), "js", "app.js"}), "evil();");
  FileAnswer repaired = test::serveNow(*shim, "/js/app.js");
  EXPECT_EQ(repaired.kind, FileAnswer::Kind::miss);
  EXPECT_EQ(test::bodyOf(repaired), "a();");

  // With no good copy anywhere, the request is refused.
  test::writeAll(fs::join({versionDir("A"), "index.html"}), "<p>evil");
  up.route("/wps/index.html", FakeResponse{.body = "<p>also evil"});
  FileAnswer refused = test::serveNow(*shim, "/index.html");
  EXPECT_EQ(refused.kind, FileAnswer::Kind::notAsListed);
  EXPECT_NE(refused.err.text().find("与发布清单不符"), std::string::npos) << refused.err.text();
}

}  // namespace
}  // namespace pw
