/*
 * Maps one cache root to the paths of everything kept under it and reads and writes the small
 * records there. Path builders only join strings; the record readers and writers, `refuseLinked`
 * and `dirComplete` go to the disk on each call, and nothing is remembered between calls. What is
 * read back is validated before it is returned, so a damaged record reads as none. A version
 * directory counts as complete once `markComplete` has put its marker there, which `dirComplete`
 * looks for.
 */
#include "cache/layout.h"

#include <charconv>
#include <optional>

#include "base/file_modes.h"
#include "base/format.h"
#include "base/path_rules.h"
#include "base/strings.h"
#include "cache/store.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace pw {
namespace {

constexpr std::string_view kMarker = ".complete";
constexpr std::string_view kCompanionSuffix = ".meta";

// A whole number in plain decimal digits, nothing else.
std::optional<uint64_t> parseDecimal(std::string_view text) {
  uint64_t n = 0;
  // Stops at the first non-digit, so "12a" leaves `end` short of the text's end and is refused; a
  // number over 64 bits sets `ec`.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Error linkedError(const std::string& dir) { return errorf("缓存目录 %s 是符号链接，拒绝使用", dir); }

}  // namespace

std::string Layout::live() const { return fs::join({root_, "live"}); }
std::string Layout::record() const { return fs::join({root_, "current.txt"}); }
std::string Layout::versions() const { return fs::join({root_, "versions"}); }
// Joins `v` as given, so it must already have passed `safeVer`. For "1.2" the three directories
// are siblings: "versions/1.2", "1.2.tmp" and "1.2.old".
std::string Layout::versionDir(std::string_view v) const { return fs::join({root_, "versions", v}); }
std::string Layout::stagingDir(std::string_view v) const { return versionDir(v) + ".tmp"; }
std::string Layout::displacedDir(std::string_view v) const { return versionDir(v) + ".old"; }

std::string Layout::recordedVersion() const {
  auto [content, err] = fs::readFile(record());
  if (err) return "";
  std::string name(trimSpace(content));
  // The name becomes part of a path, so one that fails `safeVer` counts as no record, like an
  // unreadable file.
  return safeVer(name) ? name : "";
}

Error Layout::recordVersion(std::string_view v) const {
  return fs::writeFileAtomic(record(), std::string(v) + "\n", kFileMode);
}

std::string Layout::sequenceRecord() const { return fs::join({root_, "release-sequence"}); }

uint64_t Layout::recordedSequence() const {
  // A link in the record's place is no record: its number would be
  // whatever another file holds.
  auto [content, err] = fs::readRegularFile(sequenceRecord());
  if (err) return 0;
  std::optional<uint64_t> n = parseDecimal(trimSpace(content));
  // 0 also stands for a missing or malformed record; callers cannot tell these from a recorded 0.
  return n.value_or(0);
}

Error Layout::recordSequence(uint64_t n) const {
  return fs::writeFileAtomic(sequenceRecord(), std::to_string(n) + "\n", kFileMode);
}

std::string Layout::installIdFile() const { return fs::join({root_, "install-id"}); }

std::pair<std::string, Error> Layout::installId() const {
  constexpr size_t kIdBytes = 16;
  auto [content, readErr] = fs::readFile(installIdFile());
  const std::string_view kept = trimSpace(content);
  const bool valid = kept.size() == 2 * kIdBytes &&
                     kept.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  // Kept only as exactly 32 lowercase hex digits (16 bytes); anything else, uppercase included, is
  // replaced by a new id.
  if (!readErr && valid) return {std::string(kept), Error()};
  auto [bytes, randomErr] = crypto::randomBytes(kIdBytes);
  if (randomErr) return {std::string(), errorf("生成安装标识：%w", randomErr)};
  std::string id = hexLower(bytes);
  // Returned only once written: an id that was not kept would differ at the next call.
  if (Error err = fs::writeFileAtomic(installIdFile(), id + "\n", kFileMode)) {
    return {std::string(), errorf("写入安装标识：%w", err)};
  }
  return {std::move(id), Error()};
}

Error Layout::refuseLinked(const std::string& dir) const {
  // A linked "versions" leads every directory in it elsewhere.
  const std::string versionsDir = versions();
  // "live" lies outside "versions", so only its own link check below applies to it.
  if (within(versionsDir, dir) && fs::isLink(versionsDir)) return linkedError(versionsDir);
  if (fs::isLink(dir)) return linkedError(dir);
  return Error();
}

Error Layout::markComplete(const std::string& dir) {
  return fs::writeFileAtomic(fs::join({dir, kMarker}), "ok\n", kFileMode);
}

std::string Layout::companionOf(std::string_view file) { return std::string(file) + std::string(kCompanionSuffix); }

std::string Layout::filesRecordOf(std::string_view dir) { return fs::join({dir, ".files..json"}); }
std::string Layout::manifestOf(std::string_view dir) { return fs::join({dir, ".release..json"}); }
std::string Layout::signaturesOf(std::string_view dir) { return fs::join({dir, ".release..sig"}); }

bool Layout::shadowsOwnName(std::string_view p) {
  const std::string folded = asciiLower(p);
  // The marker counts only at the top, a companion suffix at any depth: "/.COMPLETE" and
  // "/a/x.js.META" match, "/a/.complete" does not.
  return folded == "/" + std::string(kMarker) || folded.ends_with(kCompanionSuffix);
}

bool Layout::isTemporary(std::string_view name) { return fs::isTempFileName(name); }

bool safeVer(std::string_view name) {
  // With no separators allowed and the dot names refused, the name stays a single folder below
  // "versions".
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return !isWindowsUnsafeName(name);
}

bool dirComplete(const std::string& dir) {
  auto [info, err] = fs::stat(fs::join({dir, kMarker}));
  // The marker's content is not read, and a failed look counts as incomplete.
  return !err && !info.isDir;
}

}  // namespace pw
