// libFuzzer target for the readers of "release.json" and
// "release.json.sig" and for the verifier over them. The input is a
// manifest, optionally followed by a NUL byte and a signature file. Besides
// memory and undefined-behaviour errors it aborts when:
// - a document is read that is not valid JSON;
// - a manifest read lists a path the path rules refuse, or two paths that
//   are one file on Windows;
// - a manifest or signature file read, written again by the writer, reads
//   back differently;
// - the verifier accepts anything with a key whose private half nobody has
//   (a fixed public key whose signatures the fuzzer cannot make).
#include <cstdint>
#include <set>
#include <string>

#include "base/json_layout.h"
#include "base/strings.h"
#include "cache/release_manifest.h"
#include "cache/release_signatures.h"
#include "fuzz_check.h"

namespace {

using pw::fuzz::check;

// A P-256 public key made for this target; its private key was thrown away.
constexpr std::string_view kLostKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYUpyrhA7tw1V/EhhhcSKTL/GX7va\n"
    "hPjOl+6IpTrnL+k1AvLjn2VZcNr87yhJRUtsNjw8+FA26U1gpfYVhzcafw==\n"
    "-----END PUBLIC KEY-----\n";

void checkManifest(std::string_view bytes) {
  auto [m, err] = pw::readReleaseManifest(bytes);
  if (err) return;
  check(pw::isValidJson(bytes), "a manifest was read from invalid JSON");
  std::set<std::string> folded;
  for (const pw::ReleaseFile& f : m.files) {
    check(pw::releasePathAllowed(f.path), "a manifest lists a path the path rules refuse");
    check(folded.insert(pw::asciiLower(f.path)).second, "a manifest lists one file twice");
  }
  auto [again, againErr] = pw::readReleaseManifest(pw::writeReleaseManifest(m));
  check(!againErr, "a manifest written again is refused");
  check(again.sequence == m.sequence && again.created == m.created && again.files == m.files &&
            pw::sameReleaseContent(again, m),
        "a manifest written again reads back differently");
}

void checkSignatures(std::string_view bytes) {
  auto [sigs, err] = pw::readReleaseSignatures(bytes);
  if (err) return;
  check(pw::isValidJson(bytes), "a signature file was read from invalid JSON");
  check(sigs.size() <= pw::kMaxReleaseSignatures, "more signatures read than allowed");
  auto [again, againErr] = pw::readReleaseSignatures(pw::writeReleaseSignatures(sigs));
  check(!againErr && again.size() == sigs.size(), "a signature file written again is refused");
  for (size_t i = 0; i < sigs.size() && !againErr; ++i) {
    check(again[i].keyId == sigs[i].keyId && again[i].algorithm == sigs[i].algorithm &&
              again[i].signature == sigs[i].signature,
          "a signature file written again reads back differently");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pw::TrustedKey lost = pw::trustedKeyFromPem(kLostKey).first;
  std::string_view input = pw::fuzz::textOf(data, size);
  size_t cut = input.find('\0');
  std::string_view manifest = input.substr(0, cut);
  std::string_view signatures = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  checkManifest(manifest);
  checkSignatures(signatures.empty() ? manifest : signatures);
  if (!signatures.empty()) {
    check(static_cast<bool>(pw::verifyRelease(manifest, signatures, {lost})),
          "a release verified with a key whose private half no one has");
  }
  return 0;
}
