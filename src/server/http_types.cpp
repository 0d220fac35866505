#include "server/http_types.h"

#include <optional>

#include "base/strings.h"

namespace pw {
namespace {

char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A byte that may appear in a header name (an HTTP token character).
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  // A name with a byte outside the token set is left as it is, so that no
  // two distinct invalid names are merged into one.
  for (char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? asciiUpper(c) : asciiLower(c);
    upper = c == '-';
  }
  return out;
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (equalFoldAscii(key, name)) return value;
  }
  return "";
}

bool Headers::has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (equalFoldAscii(field.first, name)) return true;
  }
  return false;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(canonicalHeaderName(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return equalFoldAscii(field.first, name); });
}

std::string Request::queryValue(std::string_view name) const {
  // Pairs split at "&"; a pair holding ";" or a malformed escape is skipped
  // (it has no one meaning); a pair without "=" has the empty value.
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::optional<std::string> key = percentDecode(rawKey, true);
    if (!key) continue;
    std::optional<std::string> value = percentDecode(rawValue, true);
    if (!value) continue;
    if (*key == name) return *value;
  }
  return "";
}

void httpError(Response& w, std::string_view message, int status) {
  w.headers.remove("Content-Length");
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  w.headers.set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.sharedBody.reset();
  w.fileBody.reset();
  w.readyHead.reset();
  w.body = std::string(message) + "\n";
}

void writeJSON(Response& w, int code, std::string_view json) {
  w.headers.set("Content-Type", "application/json; charset=utf-8");
  w.status = code;
  w.sharedBody.reset();
  w.fileBody.reset();
  w.readyHead.reset();
  w.body.assign(json);
  w.body += '\n';
}

}  // namespace pw
