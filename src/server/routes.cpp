#include "server/routes.h"

#include <memory>
#include <string>
#include <string_view>

#include "base/path_rules.h"
#include "platform/http_url.h"
#include "server/file_handler.h"
#include "server/health_handler.h"
#include "server/loopback_host.h"
#include "server/status_handler.h"
#include "server/sync_handler.h"

namespace pw {
namespace {

// The request path in canonical form: rooted, cleaned by the slash rules,
// with a trailing "/" kept; "" becomes "/".
std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string cleaned = cleanSlashPath(rooted);
  if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The permanent redirect to the canonical path, with the query kept; a short
// HTML body for GET, as browsers of old expect one.
void redirectToClean(const Request& r, Response& w, const std::string& cleaned) {
  std::string url = escapeUrlPath(cleaned);
  if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
  w.status = 301;
  w.headers.set("Location", escapeNonAscii(url));
  if (r.method == "GET" || r.method == "HEAD") w.headers.set("Content-Type", "text/html; charset=utf-8");
  if (r.method == "GET") w.body = "<a href=\"" + htmlEscape(url) + "\">Moved Permanently</a>.\n\n";
}

// Whether the request was addressed to one of this machine's own names. A
// request without any Host (HTTP/1.0 allows that) comes from a local tool.
bool addressedToLoopback(const Request& r) {
  if (r.host.empty() && !r.headers.has("Host")) return true;
  return isLoopbackHostport(r.host);
}

}  // namespace

Handler makeHandler(Shim& shim, ServiceFacts given) {
  auto facts = std::make_shared<const ServiceFacts>(std::move(given));
  return [&shim, facts](const Request& r, Response& w) -> Handler::Later {
    // A page of another site whose name now points at 127.0.0.1 (DNS
    // rebinding) may send requests here that its browser takes for its own
    // site's: it gets neither files nor the health document. The sync
    // endpoint applies the same rule itself and answers in its own JSON.
    if (r.path != "/__sync" && !addressedToLoopback(r)) {
      httpError(w, kNotLocalText, 403);
      return std::nullopt;
    }
    std::string cleaned = cleanRequestPath(r.path);
    if (cleaned != r.path) {
      redirectToClean(r, w, cleaned);
      return std::nullopt;
    }
    // Exact control routes; every other path (also /__sync/) is a file.
    if (r.path == "/__sync") return handleSync(shim, r, w);
    if (r.path == "/__health") {
      handleHealth(shim, r, w);
      return std::nullopt;
    }
    if (r.path == "/__status") {
      handleStatus(shim, *facts, r, w);
      return std::nullopt;
    }
    return handleFile(shim, r, w);
  };
}

}  // namespace pw
