/*
 * Decides whether a request goes direct or through a proxy taken from environment variables. The
 * scheme of the URL picks the variable, its value is parsed into a proxy URL, and the NO_PROXY
 * list is then parsed into address, range and domain rules that the host is tested against. The
 * rules are rebuilt on each call and no state is kept here, so a caller holds the settings in a
 * ProxyEnv. Host names are compared as text and never resolved, so address rules apply only to
 * hosts written as IP addresses.
 */
#include "platform/proxy_env.h"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace pw {
namespace {

namespace ip = boost::asio::ip;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; bytes of a non-ASCII name pass through
    // untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the caller's text, so it must not outlive it.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// An IP address, without a zone; an IPv4-mapped IPv6 address counts as IPv4,
// so that NO_PROXY entries match it either way.
std::optional<ip::address> parseIp(std::string_view s) {
  if (s.empty() || s.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  return a;
}

bool isLoopback(const ip::address& a) {
  return a.is_v4() ? (a.to_v4().to_uint() >> 24) == 127 : a.is_loopback();
}

// "host:port" or "[v6]:port" split in two; false for anything else.
bool splitHostPort(std::string_view hp, std::string_view* host, std::string_view* port) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t from = 0, to = 0;
  if (hp.starts_with("[")) {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    *host = hp.substr(1, end - 1);
    // The two offsets step over the legitimate brackets, so that the check below finds only stray
    // ones. For "[::1]:80" the host is "::1", and the searches start at 1 and 5.
    from = 1;
    to = end + 1;
  } else {
    *host = hp.substr(0, colon);
    // A second colon means an IPv6 address without brackets, whose last group must not be taken
    // for a port: "fe80::1" is refused here and the caller keeps it whole.
    if (host->find(':') != std::string_view::npos) return false;
  }
  if (hp.find('[', from) != std::string_view::npos || hp.find(']', to) != std::string_view::npos) return false;
  *port = hp.substr(colon + 1);
  return true;
}

struct CidrMatch {
  ip::address network;
  int prefix;
};

struct IpMatch {
  ip::address addr;
  std::string port;  // "" for any
};

struct DomainMatch {
  std::string suffix;  // begins with "."
  std::string port;
  bool matchHost;      // the bare name (suffix without its ".") matches too
};

std::optional<CidrMatch> parseCidr(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parseIp(s.substr(0, slash));
  std::string_view bits = s.substr(slash + 1);
  // At most three digits keeps the sum below at 999 or less, so it cannot overflow before the
  // range check.
  if (!addr || bits.empty() || bits.size() > 3) return std::nullopt;
  int prefix = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > (addr->is_v4() ? 32 : 128)) return std::nullopt;
  return CidrMatch{*addr, prefix};
}

bool inCidr(const CidrMatch& m, const ip::address& a) {
  // Besides keeping the families apart, this keeps the loop in bounds: an IPv6 prefix may reach
  // bit 127, while an IPv4 address has only 4 bytes.
  if (m.network.is_v4() != a.is_v4()) return false;
  auto bytesOf = [](const ip::address& x) {
    std::vector<unsigned char> out;
    if (x.is_v4()) {
      auto b = x.to_v4().to_bytes();
      out.assign(b.begin(), b.end());
    } else {
      auto b = x.to_v6().to_bytes();
      out.assign(b.begin(), b.end());
    }
    return out;
  };
  std::vector<unsigned char> n = bytesOf(m.network), h = bytesOf(a);
  for (int bit = 0; bit < m.prefix; ++bit) {
    // Bits count from the most significant one: bit 9 is in byte 1 under mask 0x40. A prefix of 0
    // runs no iteration and matches the whole family.
    unsigned mask = 0x80u >> (bit % 8);
    if ((n[bit / 8] & mask) != (h[bit / 8] & mask)) return false;
  }
  return true;
}

struct NoProxy {
  bool all = false;
  std::vector<CidrMatch> cidrs;
  std::vector<IpMatch> ips;
  std::vector<DomainMatch> domains;
};

NoProxy parseNoProxy(std::string_view list) {
  NoProxy np;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    // One "*" settles the matter, so the rules gathered so far and the rest of the list are
    // dropped.
    if (entry == "*") return NoProxy{.all = true, .cidrs = {}, .ips = {}, .domains = {}};
    if (auto cidr = parseCidr(entry)) {
      np.cidrs.push_back(*cidr);
      continue;
    }
    // These views point into `entry`, which lives for one iteration; the rules therefore store
    // copies. The split writes to its own variables because it may set the host before it fails.
    std::string_view host = entry, port, splitHost, splitPort;
    if (splitHostPort(entry, &splitHost, &splitPort)) {
      if (splitHost.empty()) continue;  // ":80": no host, ignored
      host = splitHost;
      port = splitPort;
    }
    // Brackets are still here when no port followed them, as in "[::1]".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (auto addr = parseIp(host)) {
      np.ips.push_back(IpMatch{*addr, std::string(port)});
      continue;
    }
    if (host.empty()) continue;
    if (host.starts_with("*.")) host.remove_prefix(1);
    bool matchHost = host.front() != '.';
    // The leading dot makes a suffix match only at a label boundary. "example.com" is stored as
    // ".example.com" with matchHost set, so it names example.com and a.example.com but not
    // notexample.com; "*.example.com" and ".example.com" leave out the bare name.
    np.domains.push_back(DomainMatch{matchHost ? "." + std::string(host) : std::string(host), std::string(port), matchHost});
  }
  return np;
}

bool isLocalHost(std::string_view hostName) {
  if (hostName == "localhost") return true;
  auto addr = parseIp(hostName);
  return addr && isLoopback(*addr);
}

// Whether a request to host:port goes through the proxy.
bool useProxy(const NoProxy& np, std::string_view hostName, const std::string& port) {
  if (isLocalHost(hostName)) return false;
  auto addr = parseIp(hostName);
  if (np.all) return false;
  std::string host = lower(trim(hostName));
  if (addr) {
    for (const auto& m : np.cidrs) {
      if (inCidr(m, *addr)) return false;
    }
    for (const auto& m : np.ips) {
      if (m.addr == *addr && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const auto& m : np.domains) {
    bool named = host.ends_with(m.suffix) || (m.matchHost && host == std::string_view(m.suffix).substr(1));
    if (named && (m.port.empty() || m.port == port)) return false;
  }
  return true;
}

bool knownProxyScheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
}

// A proxy value as a URL; a value without a known scheme is read as
// "http://" followed by the value.
std::optional<HttpUrl> parseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  HttpUrl url;
  Error err = parseHttpUrl(value, &url);
  if (err || !knownProxyScheme(url.scheme)) {
    HttpUrl prefixed;
    // The retry covers both a value that did not parse and one whose scheme is unknown; clearing
    // the error lets the prefixed URL pass the check below.
    if (!parseHttpUrl("http://" + value, &prefixed)) url = prefixed, err = Error();
  }
  if (err || url.host.empty()) return std::nullopt;
  return url;
}

}  // namespace

ProxyEnv ProxyEnv::fromLookup(const std::function<std::string(const char*)>& lookup) {
  auto either = [&](const char* upper, const char* lowerName) {
    std::string v = lookup(upper);
    return v.empty() ? lookup(lowerName) : v;
  };
  // The values are positional and must follow the order of the fields in ProxyEnv.
  return ProxyEnv{either("HTTP_PROXY", "http_proxy"), either("HTTPS_PROXY", "https_proxy"),
                  either("NO_PROXY", "no_proxy")};
}

ProxyEnv ProxyEnv::fromEnvironment() {
  return fromLookup([](const char* name) {
    // getenv gives null for an unset variable, from which a std::string must not be built.
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
}

std::optional<HttpUrl> proxyFor(const ProxyEnv& env, const HttpUrl& url) {
  std::optional<HttpUrl> proxy;
  if (url.scheme == "https") {
    proxy = parseProxy(env.httpsProxy);
  } else if (url.scheme == "http") {
    proxy = parseProxy(env.httpProxy);
  }
  // A scheme other than http or https has left `proxy` empty and so goes direct, without the list
  // being parsed.
  if (!proxy || !useProxy(parseNoProxy(env.noProxy), url.host, url.portOrDefault())) return std::nullopt;
  return proxy;
}

bool neverProxied(const HttpUrl& url) { return isLocalHost(url.host); }

bool noProxyNames(std::string_view list, const HttpUrl& url) {
  // useProxy() also says no for this machine, whatever the list holds, so local hosts are taken
  // out to leave only those the list itself names.
  return !useProxy(parseNoProxy(list), url.host, url.portOrDefault()) && !isLocalHost(url.host);
}

}  // namespace pw
