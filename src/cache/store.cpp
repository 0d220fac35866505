#include "cache/store.h"

#include "base/path_rules.h"
#include "platform/fs.h"

namespace pw {
namespace {

constexpr int kFilePerm = 0644;

// White space as Go's unicode.IsSpace has it: the ASCII six, then U+0085,
// U+00A0 and the Unicode White_Space characters, as UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.front())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (s.starts_with(space)) return space.size();
  }
  return 0;
}

size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.back())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (s.ends_with(space)) return space.size();
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The extension: from the last "." of the last element on; "" when the last
// element has no ".".
std::string extensionOf(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '.') {
      std::string ext(name.substr(i - 1));
      for (char& e : ext) e = lower(e);
      return ext;
    }
    if (c == '/' || c == '\\') break;
  }
  return std::string();
}

}  // namespace

const Error errIllegalPath = newError("非法路径");

bool within(std::string_view base, std::string_view target) {
  return withinClean(base, target, fs::clean, fs::kSeparator);
}

std::string contentFilePath(std::string_view dir, std::string_view requestPath) {
  return fs::join({dir, requestRelPath(requestPath, fs::kSeparator)});
}

Error storeTo(const std::string& dir, std::string_view requestPath, std::string_view body, std::string_view ctype) {
  const std::string full = contentFilePath(dir, requestPath);
  if (!within(dir, full)) return errIllegalPath;
  if (Error err = fs::writeFileAtomic(full, body, kFilePerm)) return err;
  // The upstream's value is kept exactly as received unless it is blank.
  const std::string companion = trimSpace(ctype).empty() ? contentType(requestPath) : std::string(ctype);
  return fs::writeFileAtomic(full + ".meta", companion, kFilePerm);
}

CachedFile readCached(const std::string& full) {
  auto [data, err] = fs::readFile(full);
  if (err) return CachedFile();
  CachedFile cached;
  cached.data = std::move(data);
  cached.found = true;
  auto [meta, metaErr] = fs::readFile(full + ".meta");
  if (!metaErr) cached.contentType = std::string(trimSpace(meta));
  if (cached.contentType.empty()) cached.contentType = contentType(full);
  return cached;
}

std::string contentType(std::string_view name) {
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".js", "text/javascript; charset=utf-8"},   {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},         {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},       {".json", "application/json; charset=utf-8"},
      {".md", "text/plain; charset=utf-8"},        {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},         {".svg", "image/svg+xml"},
      {".png", "image/png"},                       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                     {".ico", "image/x-icon"},
  };
  const std::string ext = extensionOf(name);
  for (const Entry& e : kTypes) {
    if (e.extension == ext) return std::string(e.type);
  }
  return "application/octet-stream";
}

}  // namespace pw
