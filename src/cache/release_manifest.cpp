/*
 * Reads, checks, writes and compares the manifest that lists the files of a release.
 * readReleaseManifest() passes a ManifestDocument to readDocument(): readFile() turns each list
 * element into a table row as it streams past, and after the last one readHead() and readRollout()
 * take the top-level members and releasePathsApart() checks the paths against each other. A
 * failure at any step returns an empty manifest with the error. writeReleaseManifest() goes the
 * other way, and sameReleaseContent() compares two manifests regardless of file order.
 */
#include "cache/release_manifest.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/format.h"
#include "base/json_writer.h"
#include "base/path_rules.h"
#include "base/strings.h"
#include "cache/layout.h"
#include "cache/release_json_fields.h"
#include "cache/rollout.h"
#include "cache/upstream_docs.h"

namespace pw {
namespace {

using release_json::Fields;

// Two decimal digits, with a leading zero.
std::string twoDigits(unsigned n) { return std::string{static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)}; }

// Whether `s` has the form of "created" and names a real instant.
bool validTime(std::string_view s) {
  // The shape is matched first because num() below subtracts '0' without looking: after this loop,
  // the positions it reads are known to hold digits.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool ok = kShape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kShape[i];
    if (!ok) return false;
  }
  auto num = [&](size_t at, size_t n) {
    unsigned v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
    return v;
  };
  std::chrono::year_month_day date{std::chrono::year(static_cast<int>(num(0, 4))), std::chrono::month(num(5, 2)),
                                   std::chrono::day(num(8, 2))};
  // date.ok() knows month lengths and leap years: 2024-02-29 passes, 2025-02-29 does not. Hour 24
  // and a leap second written as 60 are refused too.
  return date.ok() && num(11, 2) < 24 && num(14, 2) < 60 && num(17, 2) < 60;
}

// 64 lower-case hexadecimal digits as the digest they spell.
bool parseDigest(std::string_view hex, crypto::Sha256Digest& digest) {
  // Two characters make a byte, high half first: "a7" gives 10 * 16 + 7 = 167. Upper-case digits
  // map to -1 and are refused, so a digest has one spelling. When the result is false, `digest`
  // may be partly overwritten.
  if (hex.size() != 2 * digest.size()) return false;
  auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (size_t i = 0; i < digest.size(); ++i) {
    int hi = value(hex[2 * i]), lo = value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    digest[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

std::string digestHex(const crypto::Sha256Digest& digest) {
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::pair<ReleaseFile, Error> readFile(Fields& f) {
  auto [path, pathErr] = f.string("path");
  if (pathErr) return {{}, pathErr};
  if (!releasePathAllowed(path)) return {{}, f.fail(format("非法路径 %q", path))};
  // From here on error texts name the file instead of its place in the list.
  f.setWhere(format("文件 %q", path));
  ReleaseFile file;
  auto [size, sizeErr] = f.number("size");
  if (sizeErr) return {{}, sizeErr};
  auto [hash, hashErr] = f.string("sha256");
  if (hashErr) return {{}, hashErr};
  if (!parseDigest(hash, file.sha256)) return {{}, f.fail("sha256 应为 64 位小写十六进制数")};
  if (Error e = f.unknownMember()) return {{}, e};
  file.path = std::move(path);
  file.size = size;
  return {std::move(file), Error()};
}

// Each path of `files`.
std::vector<std::string_view> pathsOf(const std::vector<ReleaseFile>& files) {
  // The views borrow the strings in `files`, which must not change or go away while the result is
  // in use.
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const ReleaseFile& f : files) paths.push_back(f.path);
  return paths;
}

// All five values are checked in locals before the first is moved into `m`, so a failure leaves
// `m` as it was.
Error readHead(Fields& f, ReleaseManifest& m) {
  auto [app, appErr] = f.string("app");
  if (appErr) return appErr;
  if (!safeVer(app)) return errorf("非法加载项名 %q", app);
  auto [channel, channelErr] = f.string("channel");
  if (channelErr) return channelErr;
  if (!safeVer(channel)) return errorf("非法渠道名 %q", channel);
  auto [version, versionErr] = f.string("version");
  if (versionErr) return versionErr;
  if (!safeVer(version)) return errorf("非法版本号 %q", version);
  auto [sequence, sequenceErr] = f.number("sequence");
  if (sequenceErr) return sequenceErr;
  if (sequence == 0) return newError("序号应从 1 起");
  auto [created, createdErr] = f.string("created");
  if (createdErr) return createdErr;
  if (!validTime(created)) return errorf("时间 %q 应为 UTC 时间，形如 2025-03-01T08:00:00Z", created);
  m.app = std::move(app);
  m.channel = std::move(channel);
  m.version = std::move(version);
  m.sequence = sequence;
  m.created = std::move(created);
  return Error();
}

// "rollout", which only a staged release has: a percentage.
Error readRollout(Fields& f, ReleaseManifest& m) {
  if (!f.has("rollout")) return Error();
  auto [percent, err] = f.number("rollout");
  if (err) return err;
  // Compared as uint64_t before the cast to int, which could otherwise turn 4294967346 (2^32 + 50)
  // into 50.
  if (percent > static_cast<uint64_t>(kFullRollout)) return errorf("分批发布比例 %d 应在 0 到 100 之间", percent);
  m.rollout = static_cast<int>(percent);
  return Error();
}

}  // namespace

// A file path as "filelist.json" would list it: a request path once "/" is
// put in front, the path of a file, not of a folder, and none that a name of
// the cache's own would shadow.
bool releasePathAllowed(std::string_view path) {
  // Emptiness is tested first, as front() and back() of an empty view are undefined. The slash
  // tests refuse "/a.js" and "a/".
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  const std::string requestPath = "/" + std::string(path);
  return safePath(requestPath) && !Layout::shadowsOwnName(requestPath);
}

namespace {

// release.json as it streams past: each entry of "files" goes straight into
// the manifest's table.
class ManifestDocument : public release_json::Document {
 public:
  ManifestDocument() : Document({kReleaseDoc, kReleaseFormat, "files", kMaxReleaseFiles}) {}

  ReleaseManifest manifest;

  Error element(Fields& f, size_t) override {
    auto [file, err] = readFile(f);
    if (err) return err;
    manifest.files.push_back(std::move(file));
    return Error();
  }

  Error top(Fields& f) override {
    if (Error e = readHead(f, manifest)) return e;
    if (Error e = readRollout(f, manifest)) return e;
    if (Error e = f.list("files")) return e;
    // Must follow the calls above, which mark the members they read; one read after this line
    // would be reported as unknown.
    if (Error e = f.unknownMember()) return e;
    return releasePathsApart(pathsOf(manifest.files));
  }
};

}  // namespace

Error releasePathsApart(const std::vector<std::string_view>& paths) {
  std::map<std::string, std::string_view> byFolded;
  for (std::string_view p : paths) {
    // emplace() keeps the earlier entry when the key is taken, so `it` leads to the first path.
    // "js/App.js" and "js/app.js" share a key, as they would share a file where the file system
    // ignores case.
    auto [it, fresh] = byFolded.emplace(asciiLower(p), p);
    if (fresh) continue;
    if (it->second == p) return errorf("文件路径重复：%q", p);
    return errorf("文件路径 %q 与 %q 只差大小写", it->second, p);
  }
  // A second pass over the full map, so a file listed after something below it is found too. For
  // "a/b/c.js" it looks up "a", then "a/b"; if either is a listed file, the list is refused.
  for (std::string_view p : paths) {
    for (size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1)) {
      auto it = byFolded.find(asciiLower(p.substr(0, slash)));
      if (it != byFolded.end()) return errorf("%q 是文件，不能是 %q 所在的目录", it->second, p);
    }
  }
  return Error();
}

std::pair<ReleaseManifest, Error> readReleaseManifest(std::string_view bytes) {
  ManifestDocument doc;
  if (Error err = release_json::readDocument(bytes, doc)) return {{}, err};
  return {std::move(doc.manifest), Error()};
}

std::string writeReleaseManifest(const ReleaseManifest& m) {
  JsonWriter w;
  w.beginObject();
  w.member("format").string(kReleaseFormat);
  w.member("app").string(m.app);
  w.member("channel").string(m.channel);
  w.member("version").string(m.version);
  w.member("sequence").integer(static_cast<int64_t>(m.sequence));
  w.member("created").string(m.created);
  // Only a staged release names its share: a release to everyone stays
  // readable by clients that know nothing of rollouts.
  if (m.rollout < kFullRollout) w.member("rollout").integer(m.rollout);
  w.member("files").beginArray();
  // Written in the table's order, so the same files in another order give different bytes.
  for (const ReleaseFile& f : m.files) {
    w.beginObject();
    w.member("path").string(f.path);
    w.member("size").integer(static_cast<int64_t>(f.size));
    w.member("sha256").string(digestHex(f.sha256));
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return documentText(w.str());
}

// Sequence, creation time and rollout do not count: manifests that differ only in these have the
// same content.
bool sameReleaseContent(const ReleaseManifest& a, const ReleaseManifest& b) {
  if (a.app != b.app || a.channel != b.channel || a.version != b.version || a.files.size() != b.files.size()) {
    return false;
  }
  // Takes the list by value, so a copy is sorted and the manifests keep their own order.
  auto byPath = [](std::vector<ReleaseFile> files) {
    std::sort(files.begin(), files.end(), [](const ReleaseFile& x, const ReleaseFile& y) { return x.path < y.path; });
    return files;
  };
  return byPath(a.files) == byPath(b.files);
}

std::string releaseTime(int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds(unixSeconds)};
  // floor rounds towards the past, so the time of day is never negative: -1 gives 1969-12-31 and
  // 23:59:59, and 90061 gives 1970-01-02T01:01:01Z.
  const sys_days day = floor<days>(t);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(t - day);
  const int y = static_cast<int>(date.year());
  return format("%d-%s-%sT%s:%s:%sZ", y, twoDigits(static_cast<unsigned>(date.month())),
                twoDigits(static_cast<unsigned>(date.day())), twoDigits(static_cast<unsigned>(clock.hours().count())),
                twoDigits(static_cast<unsigned>(clock.minutes().count())),
                twoDigits(static_cast<unsigned>(clock.seconds().count())));
}

}  // namespace pw
