// libFuzzer target for the request-path rules: safePath, the slash and
// Windows path cleaners, the containment test and the upstream URL of a
// path. The input is one path. Besides memory and undefined-behaviour errors
// it aborts when:
// - a cleaner is not idempotent;
// - a path that safePath accepts, joined to a content directory by the slash
//   rules or by the Windows rules (drive and network-share bases), is not
//   within it or does not name exactly the path's own elements there;
// - the upstream URL of any path, decoded once as a server would, holds a
//   "." or ".." step (also between backslashes), or does not name exactly
//   the path's elements under the base; or a URL parser would send its path
//   in another form;
// - the upstream URL of a path that safePath accepts is refused.
#include <cstdint>
#include <string>
#include <vector>

#include "base/path_rules.h"
#include "base/strings.h"
#include "cache/upstream_url.h"
#include "fuzz_check.h"
#include "platform/http_url.h"

namespace {

using pw::fuzz::check;
using pw::fuzz::splitAt;

std::vector<std::string> nonEmptyElements(std::string_view path, std::string_view separators) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || separators.find(path[i]) != std::string_view::npos) {
      if (i > start) out.emplace_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The elements below `base` of a joined path; nothing when it is not below.
std::vector<std::string> elementsBelow(const std::string& base, const std::string& full, char separator) {
  if (full == base) return {};
  check(full.starts_with(base + separator), "joined path does not begin with its directory");
  return nonEmptyElements(std::string_view(full).substr(base.size() + 1), std::string_view(&separator, 1));
}

void checkJoins(const std::string& p) {
  const std::vector<std::string> own = nonEmptyElements(p, "/");

  const std::string slashBase = "/srv/cache/live";
  std::string slashFull = pw::joinSlashPath({slashBase, pw::requestRelPath(p, '/')});
  check(pw::withinSlash(slashBase, slashFull), "accepted path leaves its directory (slash rules)");
  check(elementsBelow(slashBase, slashFull, '/') == own, "accepted path names other elements (slash rules)");

  for (const std::string winBase : {"C:\\cache\\live", "\\\\host\\share\\cache\\live"}) {
    std::string full = pw::joinWindowsPath({winBase, pw::requestRelPath(p, '\\')});
    check(pw::withinWindows(winBase, full), "accepted path leaves its directory (Windows rules)");
    check(elementsBelow(winBase, full, '\\') == own, "accepted path names other elements (Windows rules)");
  }
}

void checkUpstreamUrl(const std::string& p, bool accepted) {
  const std::string base = "http://upstream.invalid/wps";
  auto [url, err] = pw::upstreamUrl(base, p);
  if (accepted) check(!err, "the upstream URL of an accepted path is refused");
  if (err) return;
  check(url.starts_with(base + "/"), "upstream URL is not under the base");

  pw::HttpUrl parsed;
  check(!pw::parseHttpUrl(url, &parsed), "upstream URL does not parse");
  check(parsed.text() == url, "a URL parser would send the upstream URL in another form");

  std::string_view rest = std::string_view(p).substr(p.starts_with('/') ? 1 : 0);
  std::vector<std::string> want = splitAt(rest, '/');
  std::vector<std::string> sent = splitAt(std::string_view(url).substr(base.size() + 1), '/');
  check(sent.size() == want.size(), "upstream URL has other elements than the path");
  for (size_t i = 0; i < sent.size(); ++i) {
    std::optional<std::string> decoded = pw::percentDecode(sent[i]);
    check(decoded.has_value(), "upstream URL element does not decode");
    check(*decoded == want[i], "upstream URL element decodes to another name");
    for (const std::string& step : splitAt(*decoded, '\\')) {
      check(step != "." && step != "..", "upstream URL steps out of the base");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string p(pw::fuzz::textOf(data, size));

  std::string slash = pw::cleanSlashPath(p);
  check(pw::cleanSlashPath(slash) == slash, "slash clean is not idempotent");
  std::string windows = pw::cleanWindowsPath(p);
  check(pw::cleanWindowsPath(windows) == windows, "Windows clean is not idempotent");

  bool accepted = pw::safePath(p);
  if (accepted) {
    check(!pw::hasWindowsUnsafeName(p), "accepted path has a name Windows reads otherwise");
    checkJoins(p);
  }
  checkUpstreamUrl(p, accepted);
  return 0;
}
