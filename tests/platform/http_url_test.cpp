#include "platform/http_url.h"

#include <gtest/gtest.h>

namespace pw {
namespace {

TEST(HttpUrlTest, EscapesThePathOnlyWhereItMustGoOnTheWire) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"http://h/version.json", "http://h/version.json"},
      {"http://h", "http://h"},
      {"http://h//x", "http://h//x"},
      {"http://h/a/../b", "http://h/a/../b"},
      // Validly escaped text is kept as written, sub-delimiters included.
      {"http://h/a(1)!*'.js", "http://h/a(1)!*'.js"},
      {"http://h/%E4%B8%AD%2F", "http://h/%E4%B8%AD%2F"},
      // Anything else is escaped as a whole, from the decoded path.
      {"http://h/a b.js", "http://h/a%20b.js"},
      {"http://h/a(1) b", "http://h/a%281%29%20b"},
      {"http://h/\xE4\xB8\xAD.js", "http://h/%E4%B8%AD.js"},
      {"http://h/%41 x", "http://h/A%20x"},
      // The query stays raw but for spaces; a fragment never leaves.
      {"http://h/x?a=1&b=%2F", "http://h/x?a=1&b=%2F"},
      {"http://h/x?a b", "http://h/x?a%20b"},
      {"http://h/x?", "http://h/x?"},
      {"http://h/x#frag", "http://h/x"},
      // Scheme in lower case; host, port and credentials as written.
      {"HTTPS://Host.Example:8443/p", "https://Host.Example:8443/p"},
      {"http://u:p%40w@h/", "http://u:p%40w@h/"},
      {"http://[::1]:58770/x", "http://[::1]:58770/x"},
      // A zone's "%" goes back escaped, a host that begins with "[" in
      // brackets (found by fuzzing: the text no longer parsed).
      {"http://[fe80::1%25en0]:8080/", "http://[fe80::1%25en0]:8080/"},
      {"http://[[x]/", "http://[[x]/"},
      // No scheme, or no "//" after it: shown as written, without a host.
      {"127.0.0.1/x", "127.0.0.1/x"},
      {"http:host/x", "http:host/x"},
  };
  for (const auto& c : cases) {
    HttpUrl u;
    Error err = parseHttpUrl(c.in, &u);
    ASSERT_FALSE(err) << c.in << ": " << err.text();
    EXPECT_EQ(u.text(), c.want) << c.in;
  }
}

TEST(HttpUrlTest, SplitsHostAndPort) {
  struct Case {
    std::string in;
    std::string host, port, hostPort;
  };
  const Case cases[] = {
      {"http://h/", "h", "", "h:80"},
      {"https://h/", "h", "", "h:443"},
      {"http://h:8080/", "h", "8080", "h:8080"},
      {"http://h:/", "h", "", "h:80"},
      {"http://[::1]/", "::1", "", "[::1]:80"},
      {"https://[2001:db8::1]:9/", "2001:db8::1", "9", "[2001:db8::1]:9"},
      {"http://user@127.0.0.1:1/", "127.0.0.1", "1", "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    HttpUrl u;
    ASSERT_FALSE(parseHttpUrl(c.in, &u)) << c.in;
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.port, c.port) << c.in;
    EXPECT_EQ(u.hostPort(), c.hostPort) << c.in;
  }
}

TEST(HttpUrlTest, RejectsWhatCannotBeParsed) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"http://h/100%zz", R"(parse "http://h/100%zz": invalid URL escape "%zz")"},
      {"http://h/50%", R"(parse "http://h/50%": invalid URL escape "%")"},
      {"http://h/x#%z", R"(parse "http://h/x#%z": invalid URL escape "%z")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h:x1/", R"(parse "http://h:x1/": invalid port ":x1" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"http://u\"@h/", R"(parse "http://u\"@h/": net/url: invalid userinfo)"},
  };
  for (const auto& c : cases) {
    HttpUrl u;
    EXPECT_EQ(parseHttpUrl(c.in, &u).text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace pw
