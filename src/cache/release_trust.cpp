#include "cache/release_trust.h"

#include <algorithm>

#include "base/crash_point.h"
#include "base/format.h"
#include "base/strings.h"
#include "cache/layout.h"
#include "cache/sync_outcome.h"
#include "platform/fs.h"

namespace pw {
namespace {

// The signature, checked on the manifest's bytes as they came, before a
// byte of them is parsed: what no trusted key signed is never read.
Error checkSignature(std::string_view manifest, const std::optional<FetchResult>& sigDoc, const ReleaseTrust& trust) {
  if (!sigDoc) return errorf("%w: 没有取 release.json.sig", errUpstream);
  if (sigDoc->err) return errorf("%w: 拉取 release.json.sig：%v", errUpstream, sigDoc->err);
  if (sigDoc->status != 200) return errorf("%w: release.json.sig 状态 %d", errUpstream, sigDoc->status);
  if (Error err = verifyRelease(manifest, sigDoc->body, trust.keys)) {
    return errorf("%w: release.json 的签名校验未通过：%v", errUpstream, err);
  }
  return Error();
}

// What the signed manifest says of itself.
Error checkTrusted(const ReleaseManifest& m, const ReleaseTrust& trust, uint64_t floor, const VersionFiles& active) {
  if (m.app != trust.app) return errorf("%w: release.json 属于加载项 %q，本机只接受 %q", errUpstream, m.app, trust.app);
  if (m.channel != trust.channel) {
    return errorf("%w: release.json 属于渠道 %q，本机只接受 %q", errUpstream, m.channel, trust.channel);
  }
  if (m.sequence < floor) {
    return errorf("%w: release.json 的序号 %d 低于本机已切换到的 %d", errUpstream, m.sequence, floor);
  }
  if (m.sequence == floor) {
    // The same release again is no step back; another one under the same
    // number is, and so is one that nothing here can compare it with.
    const std::optional<Release>& kept = active.release();
    if (!kept || kept->manifest.sequence != floor || !sameReleaseContent(kept->manifest, m)) {
      return errorf("%w: release.json 的序号 %d 与本机已切换到的相同，内容却不同", errUpstream, m.sequence);
    }
  }
  return Error();
}

}  // namespace

// One unreadable or malformed key file fails the whole load, so a client does not go on with part
// of its keys. An empty list is no error and leaves no key trusted.
std::pair<std::vector<TrustedKey>, Error> loadTrustedKeys(std::string_view paths) {
  std::vector<TrustedKey> keys;
  for (const std::string& path : splitList(paths)) {
    auto [pem, readErr] = fs::readFile(path);
    if (readErr) return {{}, errorf("读取受信任的公钥：%w", readErr)};
    auto [key, keyErr] = trustedKeyFromPem(pem);
    if (keyErr) return {{}, errorf("受信任的公钥 %s：%w", path, keyErr)};
    keys.push_back(std::move(key));
  }
  return {std::move(keys), Error()};
}

std::pair<std::optional<Release>, Error> acceptRelease(const ReleaseDocs& docs, std::string_view version,
                                                       const ReleaseTrust& trust, uint64_t floor,
                                                       const VersionFiles& active) {
  const FetchResult& doc = docs.manifest;
  if (doc.err) return {std::nullopt, errorf("%w: 拉取 release.json：%v", errUpstream, doc.err)};
  if (doc.status != 200) {
    // A plain server offers no manifest: its file list serves, unless a key
    // is trusted, which only a signed manifest satisfies.
    if (!trust.trusts()) return {std::nullopt, Error()};
    return {std::nullopt, errorf("%w: release.json 状态 %d", errUpstream, doc.status)};
  }
  if (trust.trusts()) {
    if (Error err = checkSignature(doc.body, docs.signatures, trust)) return {std::nullopt, err};
  }
  auto [manifest, readErr] = readReleaseManifest(doc.body);
  if (readErr) return {std::nullopt, errorf("%w: 解析 release.json：%v", errUpstream, readErr)};
  Release release{std::move(manifest), doc.body, ""};
  if (trust.trusts()) {
    if (Error err = checkTrusted(release.manifest, trust, floor, active)) return {std::nullopt, err};
    release.signatures = docs.signatures->body;
  }
  if (release.manifest.version != version) {
    return {std::nullopt, errorf("%w: release.json 的版本 %q 与 version.json 的 %q 不符", errUpstream,
                                 release.manifest.version, version)};
  }
  return {std::move(release), Error()};
}

// Must follow the switch. If 12 were recorded while 11 is still active, a retry of 12 would equal
// the floor, find 11 as the kept release and be refused.
void recordSequence(const Layout& layout, const Release& release, Logger& log) {
  if (!release.trusted() || release.manifest.sequence <= layout.recordedSequence()) return;
  if (Error err = layout.recordSequence(release.manifest.sequence)) {
    log.printf("记录发布序号失败：%v", err);
    return;
  }
  crashPoint("release.sequence-recorded", layout.sequenceRecord());
}

// With a record of 11 and a trusted active manifest of 12, the floor is 12. An untrusted
// manifest's number is ignored, since a high one would shut out later signed releases.
uint64_t sequenceFloor(uint64_t recorded, const VersionFiles& active) {
  const std::optional<Release>& kept = active.release();
  if (!kept || !kept->trusted()) return recorded;
  return std::max(recorded, kept->manifest.sequence);
}

}  // namespace pw
