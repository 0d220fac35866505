#include "base/redact.h"

namespace pw {
namespace {

bool endsAuthority(char c) {
  switch (c) {
    case '/': case '?': case '#': case ' ': case '\t': case '\r': case '\n': case '"': case '\'': case '<':
    case '>': case '`':
      return true;
    default:
      return false;
  }
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

std::string redactUrlCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    // Only a scheme before it makes a URL: "a ://b" is none.
    if (at == 0 || !isSchemeChar(text[at - 1])) continue;
    const size_t from = at + 3;
    size_t end = from;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    const size_t sign = text.substr(from, end - from).rfind('@');
    if (sign == std::string_view::npos) continue;
    out.append(text.substr(copied, from - copied));
    out += "***";
    copied = from + sign;  // from the "@" on
    at = end > 3 ? end - 3 : at;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redactAddressCredentials(std::string_view address) {
  if (address.find("://") != std::string_view::npos) return redactUrlCredentials(address);
  size_t end = 0;
  while (end < address.size() && !endsAuthority(address[end])) ++end;
  const size_t sign = address.substr(0, end).rfind('@');
  if (sign == std::string_view::npos) return std::string(address);
  return "***" + std::string(address.substr(sign));
}

}  // namespace pw
