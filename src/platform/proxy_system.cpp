#include "platform/proxy_system.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/strings.h"

namespace pw::http_detail {
namespace {

// More ways than this are not tried: each costs a connection attempt within
// the request's time limit.
constexpr size_t kMaxWays = 4;

bool isListSeparator(char c) { return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The pieces of `list` between separators, empty ones left out.
std::vector<std::string_view> pieces(std::string_view list, bool (*separator)(char)) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && !separator(list[i])) continue;
    if (i > from) out.push_back(list.substr(from, i - from));
    from = i + 1;
  }
  return out;
}

// A proxy written as "host", "host:port" or "http://host:port": an http
// proxy (port 80 when none is written), or none for another kind or a text
// that is no address.
std::optional<HttpUrl> proxyAddress(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return std::nullopt;
  const std::string written = text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  HttpUrl url;
  if (parseHttpUrl(written, &url) || url.scheme != "http" || url.host.empty() || !url.userinfo.empty()) {
    return std::nullopt;
  }
  if ((!url.path.empty() && url.path != "/") || !url.query.empty()) return std::nullopt;
  url.path.clear();
  return url;
}

// "*" stands for any text, everything else for itself; both in lower case.
bool globMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One exception entry against the server of `url`.
bool entryNames(std::string entry, const HttpUrl& url) {
  entry = asciiLower(entry);
  const std::string host = asciiLower(url.host);
  if (entry == "<local>") return host.find('.') == std::string::npos && host.find(':') == std::string::npos;
  if (entry.starts_with("<")) return false;  // "<-loopback>" and the like: this machine is never proxied anyway
  if (size_t scheme = entry.find("://"); scheme != std::string::npos) {
    if (entry.substr(0, scheme) != url.scheme) return false;
    entry.erase(0, scheme + 3);
  }
  std::string port;
  const size_t colon = entry.rfind(':');
  const bool bracketed = entry.starts_with("[");
  if (colon != std::string::npos && allDigits(std::string_view(entry).substr(colon + 1)) &&
      (bracketed ? colon > 0 && entry[colon - 1] == ']' : entry.find(':') == colon)) {
    port = entry.substr(colon + 1);
    entry.erase(colon);
  }
  if (bracketed && entry.ends_with("]")) entry = entry.substr(1, entry.size() - 2);
  return globMatch(entry, host) && (port.empty() || port == url.portOrDefault());
}

// The route of a script's answer; none when it has no way the client can use.
std::optional<ProxyRoute> scriptRoute(const ScriptAnswer& answer, std::string origin) {
  std::vector<ProxyWay> ways = parseProxyAnswer(answer.proxies);
  if (ways.empty() && !trimSpace(answer.proxies).empty()) return std::nullopt;
  if (ways.empty()) ways.push_back(ProxyWay());  // no answer text: direct
  return ProxyRoute{.ways = std::move(ways), .origin = std::move(origin)};
}

}  // namespace

ProxyRoute systemRoute(const SystemProxySettings& settings, const HttpUrl& url, const RunScript& run) {
  std::string failures;
  auto tryScript = [&](const std::string& scriptUrl, std::string origin) -> std::optional<ProxyRoute> {
    ScriptAnswer answer = run(scriptUrl);
    std::optional<ProxyRoute> route;
    if (answer.ran) {
      route = scriptRoute(answer, origin);
      if (!route) answer.failure = origin + " 给出的代理都无法使用（" + answer.proxies + "）";
    }
    if (!route) failures += (failures.empty() ? "" : "；") + answer.failure;
    return route;
  };
  std::optional<ProxyRoute> route;
  if (settings.autoDetect) route = tryScript("", "自动检测到的代理脚本");
  if (!route && !settings.scriptUrl.empty()) route = tryScript(settings.scriptUrl, "代理自动配置脚本 " + settings.scriptUrl);
  if (!route) {
    if (trimSpace(settings.proxy).empty()) {
      route = ProxyRoute{.ways = {ProxyWay()}, .origin = "系统设置不用代理"};
    } else if (bypassNames(settings.bypass, url)) {
      route = ProxyRoute{.ways = {ProxyWay()}, .origin = "系统设置的代理例外"};
    } else if (std::optional<HttpUrl> proxy = manualProxy(settings.proxy, url)) {
      route = ProxyRoute{.ways = {*proxy}, .origin = "系统设置的手动代理"};
    } else {
      route = ProxyRoute{.ways = {ProxyWay()}, .origin = "系统设置的手动代理不管 " + url.scheme};
    }
    route->fallback = failures;
    // After a failed script the log says what is used instead.
    if (!failures.empty() && !route->ways.front()) route->origin = "直接连接";
  }
  return *route;
}

std::optional<HttpUrl> manualProxy(std::string_view list, const HttpUrl& url) {
  std::optional<std::string_view> forScheme, forAll;
  for (std::string_view entry : pieces(list, [](char c) { return c == ';' || c == ' ' || c == '\t'; })) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (!forAll) forAll = entry;
    } else if (!forScheme && asciiLower(entry.substr(0, eq)) == url.scheme) {
      forScheme = entry.substr(eq + 1);
    }
  }
  if (forScheme) return proxyAddress(*forScheme);
  if (forAll) return proxyAddress(*forAll);
  return std::nullopt;
}

bool bypassNames(std::string_view list, const HttpUrl& url) {
  for (std::string_view entry : pieces(list, isListSeparator)) {
    if (entryNames(std::string(entry), url)) return true;
  }
  return false;
}

std::vector<ProxyWay> parseProxyAnswer(std::string_view answer) {
  std::vector<ProxyWay> ways;
  auto add = [&](ProxyWay way) {
    if (ways.size() < kMaxWays && std::find(ways.begin(), ways.end(), way) == ways.end()) ways.push_back(std::move(way));
  };
  for (std::string_view entry : pieces(answer, [](char c) { return c == ';'; })) {
    std::vector<std::string_view> words = pieces(entry, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    if (words.empty()) continue;
    const std::string kind = asciiLower(words[0]);
    if (kind == "direct") {
      add(ProxyWay());
    } else if (kind == "proxy" || kind == "http") {
      if (words.size() >= 2) {
        if (auto proxy = proxyAddress(words[1])) add(*proxy);
      }
    } else if (kind == "https" || kind.starts_with("socks")) {
      continue;  // kinds of proxy that the client cannot speak to
    } else {
      // The system's own form: bare addresses, perhaps "http=host:port".
      for (std::string_view word : words) {
        if (asciiLower(word).starts_with("http=")) word.remove_prefix(5);
        if (word.find('=') != std::string_view::npos) continue;
        if (auto proxy = proxyAddress(word)) add(*proxy);
      }
    }
  }
  return ways;
}

}  // namespace pw::http_detail
