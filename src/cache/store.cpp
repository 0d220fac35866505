#include "cache/store.h"

#include "base/file_modes.h"
#include "base/format.h"
#include "base/path_rules.h"
#include "base/strings.h"
#include "cache/layout.h"
#include "platform/fs.h"

namespace pw {
namespace {

// The extension: from the last "." of the last element on; "" when the last
// element has no ".".
std::string extensionOf(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '.') {
      std::string ext = asciiLower(name.substr(i - 1));
      return ext;
    }
    if (c == '/' || c == '\\') break;
  }
  return std::string();
}

// What the ".meta" companion holds: the upstream's value exactly as
// received unless it is blank.
std::string companionOf(std::string_view requestPath, std::string_view ctype) {
  return trimSpace(ctype).empty() ? contentType(requestPath) : std::string(ctype);
}

// The content type a companion's text stands for.
std::string typeOfCompanion(std::string_view companion, std::string_view full) {
  std::string type(trimSpace(companion));
  return type.empty() ? contentType(full) : type;
}

}  // namespace

const Error errIllegalPath = newError("非法路径");
const Error errLinkedPath = newError("路径中有符号链接");

bool within(std::string_view base, std::string_view target) {
  return withinClean(base, target, fs::clean, fs::kSeparator);
}

std::string contentFilePath(std::string_view dir, std::string_view requestPath) {
  return fs::join({dir, requestRelPath(requestPath, fs::kSeparator)});
}

Error storeTo(const std::string& dir, std::string_view requestPath, std::string_view body, std::string_view ctype,
              fs::Flush flush) {
  const std::string full = contentFilePath(dir, requestPath);
  if (!within(dir, full)) return errIllegalPath;
  // A folder of the content directory replaced by a link would take the
  // store elsewhere on the disk.
  if (fs::linkBetween(dir, full)) return errorf("%s：%w", full, errLinkedPath);
  // The companion first: a store that ends half way (a crash, a failed
  // write) leaves no file to serve with a type guessed from its name, and
  // the file is fetched again.
  const std::string companion = Layout::companionOf(full);
  if (Error err = fs::writeFileAtomic(companion, companionOf(requestPath, ctype), kFileMode, flush)) return err;
  if (Error err = fs::writeFileAtomic(full, body, kFileMode, flush)) {
    (void)fs::remove(companion);  // of no file: a later store writes its own
    return err;
  }
  return Error();
}

namespace {

// A second name for `from` at `to`, or a copy of it there. A link in
// `from`'s place is refused: a hard link would copy the link itself, and a
// copy would take the bytes of whatever it names.
Error linkOrCopy(const std::string& from, const std::string& to) {
  if (fs::isLink(from)) return errorf("%s %w", from, fs::errNotRegular);
  if (!fs::hardLink(from, to)) return Error();
  auto [bytes, err] = fs::readRegularFile(from);
  if (err) return err;
  return fs::writeFileAtomic(to, bytes, kFileMode);
}

}  // namespace

Error takeOver(const std::string& fromDir, std::string_view from, const std::string& toDir, std::string_view to) {
  const std::string source = contentFilePath(fromDir, from);
  const std::string target = contentFilePath(toDir, to);
  if (!within(fromDir, source) || !within(toDir, target)) return errIllegalPath;
  if (fs::linkBetween(fromDir, source)) return errorf("%s：%w", source, errLinkedPath);
  if (fs::linkBetween(toDir, target)) return errorf("%s：%w", target, errLinkedPath);
  if (Error err = fs::makeDirs(fs::dir(target), kDirMode)) return err;
  // The companion first, as a store writes it; one that is missing is
  // written with the type that the file is served with.
  const std::string companion = Layout::companionOf(target);
  if (Error err = linkOrCopy(Layout::companionOf(source), companion)) {
    if (!isNotExist(err)) return err;
    if (Error werr = fs::writeFileAtomic(companion, readContentType(source), kFileMode)) return werr;
  }
  if (Error err = linkOrCopy(source, target)) {
    (void)fs::remove(companion);
    return err;
  }
  return Error();
}

CachedFile readCached(const std::string& full) {
  // Never through a link: what it names may lie outside the cache.
  auto [data, err] = fs::readRegularFile(full);
  if (err) return CachedFile();
  CachedFile cached;
  cached.data = std::move(data);
  cached.found = true;
  cached.contentType = readContentType(full);
  return cached;
}

std::string readContentType(const std::string& full) {
  auto [meta, metaErr] = fs::readRegularFile(Layout::companionOf(full));
  return typeOfCompanion(metaErr ? std::string() : meta, full);
}

std::string storedContentType(std::string_view requestPath, std::string_view ctype) {
  return typeOfCompanion(companionOf(requestPath, ctype), requestPath);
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
