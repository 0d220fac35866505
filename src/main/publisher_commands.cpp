#include "main/publisher_commands.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/build_info.h"
#include "base/file_modes.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cache/release_manifest.h"
#include "cache/release_signatures.h"
#include "cache/upstream.h"
#include "cache/upstream_docs.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace pw {
namespace {

// Owner read and write only: a private key file.
constexpr int kPrivatePerm = 0600;

struct Document {
  // A view, so the name must outlive the document; the names used here are the constants above.
  std::string_view name;
  std::string bytes;
};

// --- keygen

// Any entry at all, a link included (even one whose target is missing):
// what stands at the name is the publisher's, never replaced.
Error refuseExisting(const std::string& path) {
  auto [exists, err] = fs::entryExists(path);
  if (err) return err;
  if (exists) return errorf("%s 已存在，不会覆盖", path);
  return Error();
}

// --- release: the signing keys

struct SigningKey {
  std::string path;
  std::string id;
  crypto::PrivateKey key;
};

std::pair<std::vector<SigningKey>, Error> loadSigningKeys(const std::vector<std::string>& paths) {
  std::vector<SigningKey> keys;
  for (const std::string& path : paths) {
    auto [pem, readErr] = fs::readFile(path);
    if (readErr) return {{}, errorf("读取私钥：%w", readErr)};
    auto [key, keyErr] = crypto::PrivateKey::fromPem(pem);
    if (keyErr) return {{}, errorf("私钥 %s：%w", path, keyErr)};
    auto [id, idErr] = releaseKeyId(key.publicKey());
    if (idErr) return {{}, idErr};
    // Keys are compared by the ID derived from the public key, not by path, so a copy of a key
    // under another file name is caught as well.
    for (const SigningKey& k : keys) {
      if (k.id == id) return {{}, errorf("私钥 %s 与 %s 是同一把密钥", path, k.path)};
    }
    keys.push_back(SigningKey{path, std::move(id), std::move(key)});
  }
  return {std::move(keys), Error()};
}

// --- release: the add-in's files

// Whether the folder's entry `name` may be taken for an add-in file's path
// element: valid UTF-8 (a client asks for the name it can spell), no link
// (what a link names may lie outside the folder, or be a device), nothing
// but a file or a directory (refused when read: readRegular).
Error checkEntry(const fs::DirEntry& e, const std::string& path) {
  for (std::string_view rest = e.name; !rest.empty();) {
    DecodedRune r = decodeRune(rest);
    if (!r.valid) return errorf("文件 %q 的名字不是有效的 UTF-8，不能发布", path);
    rest.remove_prefix(r.size);
  }
  if (e.isLink) return errorf("%q 是符号链接，不能发布（只发布普通文件）", path);
  return Error();
}

// A document's own name is the document; one in another letter case is a
// file that would take its place on Windows.
bool isReleaseDocument(std::string_view relative) {
  for (const UpstreamDoc& doc : kUpstreamDocs) {
    if (relative == doc.name) return true;
  }
  return false;
}

// Every file below `dir`, as paths with "/" relative to `root`: the
// documents of a release and temporary files of interrupted writes apart.
Error collectFiles(const std::string& root, const std::string& relative, std::vector<std::string>& out) {
  const std::string dir = relative.empty() ? root : fs::join({root, relative});
  auto [entries, err] = fs::listDir(dir);
  if (err) return err;
  for (const fs::DirEntry& e : entries) {
    const std::string path = relative.empty() ? e.name : relative + "/" + e.name;
    if (Error bad = checkEntry(e, path)) return bad;
    if (e.isDir) {
      if (Error sub = collectFiles(root, path, out)) return sub;
    } else if (!isReleaseDocument(path) && !fs::isTempFileName(e.name)) {
      if (!releasePathAllowed(path)) return errorf("文件 %q 的路径不能发布（非法路径）", path);
      out.push_back(path);
    }
  }
  return Error();
}

// Two paths that are one file on Windows, or one that would stand for a
// document there: refused, naming both, before a byte is read.
Error checkNamesApart(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    for (const UpstreamDoc& doc : kUpstreamDocs) {
      if (equalFoldAscii(p, doc.name)) return errorf("文件 %q 与发布文件 %q 只差大小写，不能发布", p, doc.name);
    }
  }
  std::vector<std::string_view> views(paths.begin(), paths.end());
  return releasePathsApart(views);
}

// The size and SHA-256 of one file, hashed as it is read: never more than
// a client downloads, never a file that is not a regular one.
std::pair<ReleaseFile, Error> describeFile(const std::string& root, const std::string& path) {
  crypto::Sha256 hash;
  uint64_t size = 0;
  Error err = fs::readRegular(fs::join({root, path}), kMaxUpstreamBody, [&](std::string_view piece, uint64_t) {
    hash.update(piece);
    size += piece.size();
    return Error();
  });
  // A client downloads no file above its limit: such a release could never
  // be switched to.
  if (err.is(fs::errTooLarge)) return {{}, errorf("文件 %q 超过客户端下载的上限：%w", path, err)};
  if (err.is(fs::errNotRegular)) return {{}, errorf("文件 %q 不能发布（只发布普通文件）：%w", path, err)};
  if (err) return {{}, err};
  auto [digest, hashErr] = hash.finish();
  if (hashErr) return {{}, hashErr};
  return {ReleaseFile{path, size, digest}, Error()};
}

// --- release: the sequence number

// DIR's previous release, if it has one. One that cannot be read is an
// error unless the sequence number is given: without it, nothing tells
// which number comes next.
std::pair<std::optional<ReleaseManifest>, Error> readPrevious(const std::string& dir, bool seqGiven) {
  auto [bytes, err] = fs::readRegularFile(fs::join({dir, kReleaseDoc.name}), kReleaseDoc.sizeLimit);
  if (err && isNotExist(err)) return {std::nullopt, Error()};
  if (err) return {std::nullopt, err};
  auto [manifest, readErr] = readReleaseManifest(bytes);
  if (readErr && seqGiven) return {std::nullopt, Error()};
  if (readErr) return {std::nullopt, errorf("%s 中已有的 release.json 无法读取，请用 -seq 给出序号：%w", dir, readErr)};
  return {std::move(manifest), Error()};
}

// The sequence number of the new release `next`; a warning when clients
// that took the previous release would refuse it.
std::pair<uint64_t, Error> chooseSequence(int64_t given, const std::optional<ReleaseManifest>& previous,
                                          const ReleaseManifest& next, const CommandStreams& streams) {
  // 0 is the flag's default and stands for "not given". Without a previous release the result is
  // 1; after sequence 7 it is 8. The limit is checked before adding, so the result never exceeds
  // kMaxReleaseNumber.
  if (given == 0) {
    const uint64_t last = previous ? previous->sequence : 0;
    if (last >= kMaxReleaseNumber) return {0, errorf("上一版的序号 %d 已是最大值", last)};
    return {last + 1, Error()};
  }
  // The sign is tested first, since a negative number cast to uint64_t would turn into a huge one.
  if (given < 0 || static_cast<uint64_t>(given) > kMaxReleaseNumber) {
    return {0, errorf("非法序号 %d（应为 1 到 %d）", given, kMaxReleaseNumber)};
  }
  const uint64_t seq = static_cast<uint64_t>(given);
  // With a previous sequence of 7, a given 6 warns, 7 warns only if the contents differ, and 8
  // passes silently. The warning does not stop the release: the given number is used either way.
  if (previous && (seq < previous->sequence || (seq == previous->sequence && !sameReleaseContent(*previous, next)))) {
    streams.err(format("警告：序号 %d 不高于上一版的 %d，已经取到上一版的客户端会拒绝这一版\n", seq, previous->sequence));
  }
  return {seq, Error()};
}

// --- release: the documents

std::pair<std::string, Error> signaturesDoc(const std::string& manifest, const std::vector<SigningKey>& keys) {
  std::vector<ReleaseSignature> signatures;
  // The public halves of the signing keys, so that verifyRelease() below can check the finished
  // document against the keys that signed it.
  std::vector<TrustedKey> own;
  for (const SigningKey& k : keys) {
    auto [sig, err] = k.key.sign(manifest);
    if (err) return {"", err};
    signatures.push_back(ReleaseSignature{k.id, std::string(kEcdsaP256Sha256), std::move(sig)});
    own.push_back(TrustedKey{k.id, k.key.publicKey()});
  }
  std::string doc = writeReleaseSignatures(signatures);
  // What the clients will run, before anything is written.
  if (Error err = verifyRelease(manifest, doc, own)) return {"", err};
  return {std::move(doc), Error()};
}

// Writes the documents in order, each atomically. When one fails, those
// already written get their old contents back (or go, if new).
Error writeDocuments(const std::string& dir, const std::vector<Document>& docs) {
  std::vector<std::optional<std::string>> before;
  for (const Document& d : docs) {
    // Only a regular file is put back: a link or a FIFO at a document's
    // name is refused before anything is written.
    auto [old, err] = fs::readRegularFile(fs::join({dir, d.name}), kMaxUpstreamBody);
    if (err && !isNotExist(err)) return err;
    before.push_back(err ? std::nullopt : std::optional<std::string>(std::move(old)));
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    const std::string path = fs::join({dir, docs[i].name});
    if (Error err = fs::writeFileAtomic(path, docs[i].bytes, kFileMode)) {
      for (size_t j = 0; j < i; ++j) {
        const std::string written = fs::join({dir, docs[j].name});
        if (before[j]) {
          fs::writeFileAtomic(written, *before[j], kFileMode);
        } else {
          fs::remove(written);
        }
      }
      return err;
    }
  }
  return Error();
}

struct ReleaseFlags {
  std::string dir, version, app, channel;
  std::vector<std::string> keys;
  int64_t seq = 0;
  int64_t rollout = kFullRollout;
};

Error checkFlags(const ReleaseFlags& f) {
  if (f.dir.empty()) return newError("缺少 -dir");
  if (f.version.empty()) return newError("缺少 -version");
  if (f.keys.empty()) return newError("缺少 -key");
  if (f.rollout < 0 || f.rollout > kFullRollout) return errorf("-rollout 应在 0 到 100 之间，而不是 %d", f.rollout);
  return Error();
}

// The manifest of DIR's files, without its sequence number.
std::pair<ReleaseManifest, Error> describeRelease(const ReleaseFlags& f) {
  std::vector<std::string> paths;
  if (Error err = collectFiles(f.dir, "", paths)) return {{}, err};
  if (paths.empty()) return {{}, errorf("%s 中没有加载项的文件", f.dir)};
  std::sort(paths.begin(), paths.end());
  if (Error err = checkNamesApart(paths)) return {{}, err};
  ReleaseManifest m;
  m.app = f.app;
  m.channel = f.channel;
  m.version = f.version;
  m.rollout = static_cast<int>(f.rollout);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  m.created = releaseTime(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  for (const std::string& path : paths) {
    auto [file, err] = describeFile(f.dir, path);
    if (err) return {{}, err};
    m.files.push_back(std::move(file));
  }
  return {std::move(m), Error()};
}

}  // namespace

Error cmdKeygen(const std::vector<std::string>& args) { return cmdKeygen(args, CommandStreams::standard()); }

Error cmdKeygen(const std::vector<std::string>& args, const CommandStreams& streams) {
  FlagSet flags("keygen");
  flags.setOutput(streams.err);
  const std::string& out = flags.defineString("out", "", "密钥文件名（写出 NAME.key 与 NAME.pub）");
  if (Error err = flags.parse(args)) return err;
  if (out.empty()) return newError("缺少 -out");
  const std::string keyPath = out + ".key", pubPath = out + ".pub";
  if (Error err = refuseExisting(keyPath)) return err;
  if (Error err = refuseExisting(pubPath)) return err;

  auto [key, err] = crypto::PrivateKey::generate();
  if (err) return err;
  auto [id, idErr] = releaseKeyId(key.publicKey());
  if (idErr) return idErr;
  if (Error werr = fs::writeFileNew(keyPath, key.pem(), kPrivatePerm)) return werr;
  if (Error werr = fs::writeFileNew(pubPath, key.publicKey().pem(), kFileMode)) {
    fs::remove(keyPath);
    return werr;
  }
  streams.out(format("已生成私钥 %s（只有本人可读）和公钥 %s\n密钥 ID：%s\n", keyPath, pubPath, id));
  return Error();
}

Error cmdRelease(const std::vector<std::string>& args) { return cmdRelease(args, CommandStreams::standard()); }

Error cmdRelease(const std::vector<std::string>& args, const CommandStreams& streams) {
  FlagSet flags("release");
  flags.setOutput(streams.err);
  const std::string& dir = flags.defineString("dir", "", "加载项文件所在目录（四个发布文件也写在这里）");
  const std::string& version = flags.defineString("version", "", "版本号");
  const std::vector<std::string>& keys = flags.defineStringList("key", "签名用的私钥文件（可给多次，每把密钥一个签名）");
  const int64_t& seq = flags.defineInt("seq", 0, "序号（默认：目录中上一版的序号加一）");
  const std::string& app = flags.defineString("app", kDefaultAddinName, "加载项名");
  const std::string& channel = flags.defineString("channel", std::string(kDefaultReleaseChannel), "发布渠道");
  const int64_t& rollout = flags.defineInt("rollout", kFullRollout, "先向这个百分比的客户端分批发布（0 = 暂停；再发布一次可提高）");
  if (Error err = flags.parse(args)) return err;
  const ReleaseFlags f{dir, version, app, channel, keys, seq, rollout};
  if (Error err = checkFlags(f)) return err;

  auto [signing, keyErr] = loadSigningKeys(f.keys);
  if (keyErr) return keyErr;
  auto [previous, prevErr] = readPrevious(f.dir, f.seq != 0);
  if (prevErr) return prevErr;
  auto [manifest, describeErr] = describeRelease(f);
  if (describeErr) return describeErr;
  auto [sequence, seqErr] = chooseSequence(f.seq, previous, manifest, streams);
  if (seqErr) return seqErr;
  manifest.sequence = sequence;

  const std::string manifestBytes = writeReleaseManifest(manifest);
  // The clients' own reader decides: what it refuses is not published.
  if (Error err = readReleaseManifest(manifestBytes).second) return err;
  auto [signatures, signErr] = signaturesDoc(manifestBytes, signing);
  if (signErr) return signErr;
  std::vector<std::string> listed;
  for (const ReleaseFile& file : manifest.files) listed.push_back(file.path);
  std::vector<Document> docs = {{kFileListDoc.name, writeFileList(listed)},
                                {kReleaseDoc.name, manifestBytes},
                                {kSignaturesDoc.name, std::move(signatures)},
                                {kVersionDoc.name, writeVersionDoc(manifest.version)}};
  if (Error err = writeDocuments(f.dir, docs)) return err;
  streams.out(format("已发布版本 %s（序号 %d，%d 个文件，%d 个签名）到 %s\n", manifest.version, manifest.sequence,
                     manifest.files.size(), signing.size(), f.dir));
  if (manifest.rollout < kFullRollout) {
    streams.out(format("分批发布：只有 %d%% 的客户端会取这一版；提高比例时用同样的目录和版本再发布一次\n", manifest.rollout));
  }
  return Error();
}

}  // namespace pw
