/*
 * Runs one fetch and one full sync over HTTPS against a test server, once for each of four
 * certificates. The good one must deliver the page, activate 2.0.0 and store it; the other three
 * must fail in verification with status 0, no body, no active version and nothing stored.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cache/shim.h"
#include "support/temp_dir.h"
#include "support/tls_upstream.h"

namespace pw {
namespace {

using namespace std::chrono_literals;

// A whole version behind HTTPS: fetched and stored only when the server's
// certificate holds.
TEST(UpstreamTlsTest, ARefusedCertificateFetchesAndStoresNothing) {
  test::TlsUpstream tls;
  ASSERT_TRUE(tls.ready()) << tls.whyNot();
  tls.put("wps/version.json", R"({"version":"2.0.0"})");
  tls.put("wps/filelist.json", R"(["index.html"])");
  tls.put("wps/index.html", "<p>v2</p>");
  // The good certificate goes first and proves that the routes and the client work, so the later
  // failures come from the certificate alone.
  for (const std::string certificate : {"good", "wronghost", "expired", "selfsigned"}) {
    // A new folder each round, or the good round's files would count as stored in the later ones.
    test::TempDir cache;
    const HttpClientOptions options{.timeout = 20s};
    Upstream upstream(tls.url(certificate) + "/wps", newHttpClient(options, tls.system()));
    FetchResult fetched = upstream.fetch(Context(), "/index.html");
    Shim shim(tls.url(certificate) + "/wps", cache.path(), nullptr, ShimTimings(),
              newHttpClient(options, tls.system()));
    Error synced = shim.sync(Context());
    const std::vector<std::string> tree = test::listTree(cache.path());
    // Matched by ending, as the files may lie at any depth; either one counts as stored.
    const bool stored = std::any_of(tree.begin(), tree.end(), [](const std::string& p) {
      return p.ends_with("index.html") || p.ends_with("current.txt");
    });
    if (certificate == "good") {
      ASSERT_FALSE(fetched.err) << fetched.err.text();
      EXPECT_EQ(fetched.body, "<p>v2</p>");
      EXPECT_FALSE(synced) << synced.text();
      EXPECT_EQ(shim.active().first, "2.0.0");
      EXPECT_TRUE(stored);
      continue;
    }
    EXPECT_NE(fetched.err.text().find("tls: failed to verify certificate"), std::string::npos)
        << certificate << ": " << fetched.err.text();
    EXPECT_EQ(fetched.status, 0) << certificate;
    EXPECT_EQ(fetched.body, "") << certificate;
    ASSERT_TRUE(synced) << certificate;
    EXPECT_NE(synced.text().find("tls: failed to verify certificate"), std::string::npos)
        << certificate << ": " << synced.text();
    EXPECT_EQ(shim.active().first, "") << certificate;
    EXPECT_FALSE(stored) << certificate;
  }
}

}  // namespace
}  // namespace pw
