#include <gtest/gtest.h>

#include "base/redact.h"

namespace pw {
namespace {

TEST(RedactTest, CredentialsOfEveryUrlBecomeStars) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://alice:secret@proxy:8080/", "http://***@proxy:8080/"},
      {"http://alice@proxy", "http://***@proxy"},
      // The last "@" of the authority ends the credentials: a password may hold one.
      {"https://a:p@ss@host/x@y", "https://***@host/x@y"},
      {"代理 http://u:p@a:1 与 HTTPS://v:q@b:2；完", "代理 http://***@a:1 与 HTTPS://***@b:2；完"},
      {"\"http://u:p@h\"", "\"http://***@h\""},
      {"Get \"http://u:p@h:1/wps/version.json\": dial", "Get \"http://***@h:1/wps/version.json\": dial"},
      // Nothing to hide: unchanged.
      {"http://proxy:8080/a?b=c@d", "http://proxy:8080/a?b=c@d"},
      {"mail me@example.com", "mail me@example.com"},
      {"://u:p@h", "://u:p@h"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactUrlCredentials(c.in), c.out) << c.in;
}

TEST(RedactTest, RedactedTextStaysAsItIs) {
  const std::string once = redactUrlCredentials("x http://u:p@h y http://k:l@m");
  EXPECT_EQ(once, "x http://***@h y http://***@m");
  EXPECT_EQ(redactUrlCredentials(once), once);
}

TEST(RedactTest, AProxyAddressWithoutSchemeLosesItsCredentialsToo) {
  EXPECT_EQ(redactAddressCredentials("alice:secret@proxy:8080"), "***@proxy:8080");
  EXPECT_EQ(redactAddressCredentials("http://alice:secret@proxy:8080"), "http://***@proxy:8080");
  EXPECT_EQ(redactAddressCredentials("proxy:8080"), "proxy:8080");
  EXPECT_EQ(redactAddressCredentials("auto"), "auto");
}

}  // namespace
}  // namespace pw
