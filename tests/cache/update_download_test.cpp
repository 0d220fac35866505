// What a version check downloads: with a release manifest, only the files
// whose size and hash no file of the active version has, each checked as it
// arrives (also when no key is trusted); from a plain server, each file
// asked for with the validators kept from the last download, a 304 taking
// the kept copy; version.json asked for the same way. A forced re-download
// asks for everything afresh.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cache/layout.h"
#include "cache/shim.h"
#include "cache/sync_fixture.h"
#include "cache/version_files.h"
#include "support/compressed_body.h"
#include "support/test_release.h"

namespace pw {
namespace {

using test::FakeRequest;
using test::FakeResponse;
using test::TestRelease;

class UpdateDownload : public test::SyncFixture {
 protected:
  // With force set, the check is a re-download that must reuse nothing from the cache.
  std::pair<SyncResult, Error> sync(Shim& shim, bool force = false) {
    return test::syncNow(shim, Context::background(), force);
  }
  // Adds up the requests the fake upstream has seen for these paths since the test began, not
  // since the last sync. The keys carry no leading slash because /wps/ is put in front here.
  size_t fileRequests(const std::map<std::string, std::string>& files) const {
    size_t n = 0;
    for (const auto& [path, body] : files) n += up.count("/wps/" + path);
    return n;
  }
};

TEST_F(UpdateDownload, WithAManifestOnlyChangedFilesAreDownloaded) {
  const TestRelease a{.version = "A",
                      .files = {{"index.html", "<p>A"}, {"js/lib.js", "lib();"}, {"js/app.js", "a();"}, {"old.js", "o"}}};
  publishRelease(a);
  auto shim = newShim();
  ASSERT_FALSE(sync(*shim).second);
  EXPECT_EQ(fileRequests(a.files), 4u);

  // B changes one file, moves one to another path and drops one; the
  // active copy of another was damaged on the disk meanwhile.
  const TestRelease b{.version = "B",
                      .sequence = 2,
                      .files = {{"index.html", "<p>B"}, {"vendor/lib.js", "lib();"}, {"js/app.js", "a();"}}};
  publishRelease(b);
  test::writeAll(fs::join({versionDir("A"), "js", "app.js"}), "broken");
  auto [result, err] = sync(*shim);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.files, 3);
  EXPECT_EQ(up.count("/wps/index.html"), 2u) << "changed";
  EXPECT_EQ(up.count("/wps/js/app.js"), 2u) << "the damaged copy is not taken over";
  EXPECT_EQ(up.count("/wps/vendor/lib.js"), 0u) << "the same bytes under another path are taken over";
  EXPECT_EQ(up.count("/wps/filelist.json"), 0u) << "the manifest lists the files";
  EXPECT_EQ(up.count("/wps/release.json.sig"), 0u) << "no key is trusted";
  for (const auto& [path, body] : b.files) {
    EXPECT_EQ(test::readAll(fs::join({versionDir("B"), path})), body) << path;
    EXPECT_EQ(test::readAll(fs::join({versionDir("B"), path + ".meta"})), "text/javascript") << path;
  }
  EXPECT_EQ(test::readAll(Layout::manifestOf(versionDir("B"))), b.manifest()) << "kept as received";
  EXPECT_FALSE(test::exists(Layout::signaturesOf(versionDir("B"))));
  EXPECT_FALSE(test::exists(at("release-sequence"))) << "only a trusted release counts";

  // A forced re-download takes nothing over.
  auto [forced, forcedErr] = sync(*shim, true);
  ASSERT_FALSE(forcedErr) << forcedErr.text();
  EXPECT_EQ(forced.status, SyncStatus::reDownloaded);
  EXPECT_EQ(up.count("/wps/vendor/lib.js"), 1u);
  EXPECT_EQ(up.count("/wps/index.html"), 3u);
}

// Compression is asked for only where a manifest checks what the decoder
// made: from the first request of a check with a trusted key, for the files
// of a manifest without one, and never from a plain server. The stored files
// are the decoded bytes.
TEST_F(UpdateDownload, UnderAManifestTheFilesComeCompressed) {
  const TestRelease b{.version = "B", .files = {{"app.js", "function b() { return 'b'; }\n"}, {"page.html", "<p>B"}}};
  const test::TestSigner signer;
  struct Case {
    const char* name;
    bool signed_;
    bool manifest;
    std::string checkAsks, filesAsk;  // what version.json and the files ask for
  };
  const std::string decoded(acceptedEncodings());
  const Case cases[] = {
      {"signed", true, true, decoded, decoded},
      {"a manifest without a key", false, true, "identity", decoded},
      {"a plain server", false, false, "identity", "identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCache(c.name);
    installVersion("A");
    if (c.manifest) {
      publishRelease(b, c.signed_ ? std::initializer_list<const test::TestSigner*>{&signer}
                                  : std::initializer_list<const test::TestSigner*>{});
    } else {
      publish(b.version, {{"app.js", b.files.at("app.js")}, {"page.html", b.files.at("page.html")}});
      up.removeRoute("/wps/release.json");
    }
    // The upstream compresses each file when asked to.
    for (const auto& [path, body] : b.files) {
      up.route("/wps/" + path, [body = body](const FakeRequest& r) {
        if (r.header("Accept-Encoding").find("gzip") == std::string::npos) return FakeResponse{.body = body};
        return FakeResponse{.body = test::gzipStored(body), .headers = {{"Content-Encoding", "gzip"}}};
      });
    }
    const size_t before = up.totalRequests();
    auto shim = c.signed_ ? newTrustingShim({&signer}) : newShim();
    auto [result, err] = sync(*shim);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(shim->active().first, "B");
    for (const auto& [path, body] : b.files) {
      EXPECT_EQ(test::readAll(fs::join({versionDir("B"), path})), body) << path;
      EXPECT_EQ(up.requests("/wps/" + path).back().header("Accept-Encoding"), c.filesAsk) << path;
    }
    const std::vector<FakeRequest> all = up.requests();
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].path.ends_with(".json") || all[i].path.ends_with(".sig")) {
        EXPECT_EQ(all[i].header("Accept-Encoding"), c.checkAsks) << all[i].path;
      }
    }
  }
}

// A file that inflates past its listed size is cut off at one byte over,
// decoded, and refused: the decoder goes no further.
TEST_F(UpdateDownload, AFileThatInflatesPastItsListedSizeIsRefused) {
  installVersion("A");
  const TestRelease b{.version = "B", .files = {{"app.js", "b();"}}};
  publishRelease(b);
  up.route("/wps/app.js", FakeResponse{.body = test::gzipOfZeros(16u << 20), .headers = {{"Content-Encoding", "gzip"}}});
  auto shim = newShim();
  auto [result, err] = sync(*shim);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("/app.js（与发布清单不符"), std::string::npos) << err.text();
  EXPECT_EQ(shim->active().first, "A");
  EXPECT_EQ(test::listDir(at("versions")), std::vector<std::string>{"A"});
}

// Without a trusted key, a manifest still tells what each file must be.
TEST_F(UpdateDownload, WithoutAKeyTheManifestsSizesAndHashesStillHold) {
  installVersion("A");
  const TestRelease b{.version = "B", .files = {{"app.js", "b();"}, {"page.html", "<p>"}}};
  struct Case {
    const char* name;
    std::function<void()> tamper;
    const char* reason;  // "" when the release goes through
  };
  // Each closure replaces one answer of the published release B and leaves the others as they are.
  // "b();" has 4 bytes: "b(" is refused for its size, while "x();" has the right size and is
  // caught by its hash.
  const Case cases[] = {
      {"as published", [] {}, ""},
      {"a file cut short", [&] { up.route("/wps/app.js", FakeResponse{.body = "b("}); },
       "/app.js（与发布清单不符：只有 2 字节，清单所列为 4 字节）"},
      {"a file of other bytes", [&] { up.route("/wps/app.js", FakeResponse{.body = "x();"}); },
       "/app.js（与发布清单不符：SHA-256 不同）"},
      {"the manifest of another version",
       [&] {
         // Copied from b with just the version changed, so its file list still fits what the
         // server offers and the mismatch with version.json is the one thing to refuse.
         TestRelease c = b;
         c.version = "C";
         up.route("/wps/release.json", FakeResponse{.body = c.manifest()});
       },
       "release.json 的版本 \"C\" 与 version.json 的 \"B\" 不符"},
      {"a manifest that cannot be read", [&] { up.route("/wps/release.json", FakeResponse{.body = "[]"}); },
       "解析 release.json："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case switches to B, so each case gets a cache of its own and starts from A again.
    freshCache(c.name);
    installVersion("A");
    publishRelease(b);
    routeList(R"(["app.js","page.html","unlisted.js"])");  // the manifest decides, not this
    // This file is unreadable, yet the first case goes through: with no trusted key the signatures
    // play no part.
    up.route("/wps/release.json.sig", FakeResponse{.body = "not a signature file"});
    // Must come after the good routes are set, or they would overwrite the tampered answer.
    c.tamper();
    auto shim = newShim();
    auto [result, err] = sync(*shim);
    if (std::string(c.reason).empty()) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(shim->active().first, "B");
      // 2 and not 3: unlisted.js stands in filelist.json but not in the manifest, so it does not
      // become part of B.
      EXPECT_EQ(result.files, 2);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.is(errUpstream));
    EXPECT_NE(err.text().find(c.reason), std::string::npos) << err.text();
    EXPECT_EQ(shim->active().first, "A");
    // A refused release leaves nothing beside A, not even a partly filled directory.
    EXPECT_EQ(test::listDir(at("versions")), std::vector<std::string>{"A"});
  }
}

// A plain server: no manifest, so today's file list, and the only thing
// new on the wire is the conditional request.
TEST_F(UpdateDownload, FromAPlainServerUnchangedFilesAnswer304) {
  struct Served {
    std::string body;
    std::string etag;          // "" for none
    std::string lastModified;  // "" for none
  };
  std::map<std::string, Served> files = {
      {"/wps/a.js", {"a1", "\"a1\"", ""}},
      {"/wps/b.js", {"b1", "W/\"b1\"", "Mon, 05 Jan 2026 10:00:00 GMT"}},  // weak: the date is asked with
      {"/wps/c.js", {"c1", "", ""}},                                      // nothing to ask with
      {"/wps/d.js", {"d1", "\"d1\"", ""}},
  };
  auto route = [&](const std::string& path) {
    up.route(path, [&files, path](const FakeRequest& r) {
      const Served& f = files.at(path);
      test::HeaderList headers;
      if (!f.etag.empty()) headers.emplace_back("ETag", f.etag);
      if (!f.lastModified.empty()) headers.emplace_back("Last-Modified", f.lastModified);
      headers.emplace_back("Date", "Tue, 06 Jan 2026 08:00:00 GMT");
      const bool same = (!f.etag.empty() && r.header("If-None-Match") == f.etag) ||
                        (!f.lastModified.empty() && r.header("If-Modified-Since") == f.lastModified);
      if (same) return FakeResponse{.status = 304, .contentType = std::nullopt, .headers = headers};
      return FakeResponse{.body = f.body, .contentType = "text/javascript", .headers = headers};
    });
  };
  routeVersion(R"({"version":"A"})");
  routeList(R"(["a.js","b.js","c.js","d.js"])");
  for (const auto& [path, f] : files) route(path);
  auto shim = newShim();
  ASSERT_FALSE(sync(*shim).second);

  routeVersion(R"({"version":"B"})");
  files["/wps/d.js"] = {"d2", "\"d2\"", ""};
  auto [result, err] = sync(*shim);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.files, 4);
  auto second = [&](const std::string& path) { return up.requests(path).at(1); };
  EXPECT_EQ(second("/wps/a.js").header("If-None-Match"), "\"a1\"");
  EXPECT_FALSE(second("/wps/b.js").hasHeader("If-None-Match")) << "a weak tag promises no bytes";
  EXPECT_EQ(second("/wps/b.js").header("If-Modified-Since"), "Mon, 05 Jan 2026 10:00:00 GMT");
  EXPECT_FALSE(second("/wps/c.js").hasHeader("If-None-Match"));
  EXPECT_FALSE(second("/wps/c.js").hasHeader("If-Modified-Since"));
  EXPECT_EQ(second("/wps/d.js").header("If-None-Match"), "\"d1\"");
  for (const auto& [path, body] : std::map<std::string, std::string>{{"a.js", "a1"}, {"b.js", "b1"}, {"c.js", "c1"}, {"d.js", "d2"}}) {
    EXPECT_EQ(test::readAll(fs::join({versionDir("B"), path})), body) << path;
    EXPECT_EQ(test::readAll(fs::join({versionDir("B"), path + ".meta"})), "text/javascript") << path;
  }
  auto kept = VersionFiles::load(versionDir("B"));
  ASSERT_TRUE(kept->find("/d.js"));
  EXPECT_EQ(kept->find("/d.js")->etag, "\"d2\"") << "the new copy's validators are kept";

  // A forced re-download sends no validators.
  auto [forced, forcedErr] = sync(*shim, true);
  ASSERT_FALSE(forcedErr) << forcedErr.text();
  for (const auto& [path, f] : files) {
    EXPECT_FALSE(up.requests(path).at(2).hasHeader("If-None-Match")) << path;
    EXPECT_FALSE(up.requests(path).at(2).hasHeader("If-Modified-Since")) << path;
  }
}

// A plain server that tells changes by Last-Modified alone, to the second:
// a release published in the second the last check was answered in is not
// answered 304 at the next check, and is taken there.
TEST_F(UpdateDownload, AReleaseInTheSameSecondIsTakenAtTheNextCheck) {
  const std::string second = "Mon, 05 Jan 2026 10:00:00 GMT";
  std::map<std::string, std::string> bodies = {
      {"/wps/version.json", R"({"version":"A"})"}, {"/wps/filelist.json", R"(["app.js"])"}, {"/wps/app.js", "a1"}};
  for (const auto& [path, body] : bodies) {
    up.route(path, [&bodies, &second, path = path](const FakeRequest& r) {
      const test::HeaderList headers = {{"Last-Modified", second}, {"Date", second}};
      if (r.header("If-Modified-Since") == second) {
        return FakeResponse{.status = 304, .contentType = std::nullopt, .headers = headers};
      }
      return FakeResponse{.body = bodies.at(path), .headers = headers};
    });
  }
  auto shim = newShim();
  ASSERT_FALSE(sync(*shim).second);
  ASSERT_EQ(shim->active().first, "A");

  bodies["/wps/version.json"] = R"({"version":"B"})";
  bodies["/wps/app.js"] = "a2";
  auto [result, err] = sync(*shim);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.version, "B");
  EXPECT_EQ(shim->active().first, "B");
  EXPECT_EQ(test::readAll(fs::join({versionDir("B"), "app.js"})), "a2");
  for (const FakeRequest& r : up.requests()) EXPECT_FALSE(r.hasHeader("If-Modified-Since")) << r.path;
}

TEST_F(UpdateDownload, AnUnchangedCheckIsOneVersionRequestAnswered304) {
  up.route("/wps/version.json", [](const FakeRequest& r) {
    if (r.header("If-None-Match") == "\"v1\"") return FakeResponse{.status = 304, .contentType = std::nullopt};
    return FakeResponse{.body = R"({"version":"A"})", .headers = {{"ETag", "\"v1\""}}};
  });
  routeList(R"(["app.js"])");
  up.route("/wps/app.js", FakeResponse{.body = "a"});
  auto shim = newShim();
  ASSERT_FALSE(sync(*shim).second);

  const size_t before = up.totalRequests();
  auto [result, err] = sync(*shim);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.status, SyncStatus::upToDate);
  EXPECT_EQ(result.version, "A");
  EXPECT_EQ(up.totalRequests(), before + 1);
  EXPECT_EQ(up.requests("/wps/version.json").back().header("If-None-Match"), "\"v1\"");

  auto [forced, forcedErr] = sync(*shim, true);
  ASSERT_FALSE(forcedErr) << forcedErr.text();
  EXPECT_EQ(forced.status, SyncStatus::reDownloaded);
  EXPECT_FALSE(up.requests("/wps/version.json").back().hasHeader("If-None-Match"));
}

}  // namespace
}  // namespace pw
