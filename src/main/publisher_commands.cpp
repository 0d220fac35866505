#include "main/publisher_commands.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/build_info.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/json_layout.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "cache/release_manifest.h"
#include "cache/release_signatures.h"
#include "cache/upstream.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace pw {
namespace {

// The documents beside the add-in's files, in the order they are written:
// version.json last, as clients look at it first and move on when it
// changes.
constexpr std::string_view kFileList = "filelist.json";
constexpr std::string_view kManifest = kReleaseManifestName;
constexpr std::string_view kSignatures = kReleaseSignaturesName;
constexpr std::string_view kVersionDoc = "version.json";

// Owner read and write only: a private key file.
constexpr int kPrivatePerm = 0600;
constexpr int kPublicPerm = 0644;

struct Document {
  std::string_view name;
  std::string bytes;
};

// --- keygen

Error refuseExisting(const std::string& path) {
  auto [info, err] = fs::stat(path);
  if (!err) return errorf("%s 已存在，不会覆盖", path);
  if (!isNotExist(err)) return err;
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
    for (const SigningKey& k : keys) {
      if (k.id == id) return {{}, errorf("私钥 %s 与 %s 是同一把密钥", path, k.path)};
    }
    keys.push_back(SigningKey{path, std::move(id), std::move(key)});
  }
  return {std::move(keys), Error()};
}

// --- release: the add-in's files

// In any letter case: on Windows, "Version.json" is the file that
// version.json replaces.
bool isReleaseDocument(std::string_view relative) {
  for (std::string_view name : {kFileList, kManifest, kSignatures, kVersionDoc}) {
    if (equalFoldAscii(relative, name)) return true;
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
    if (e.isDir) {
      if (Error sub = collectFiles(root, path, out)) return sub;
    } else if (!isReleaseDocument(path) && !fs::isTempFileName(e.name)) {
      if (!releasePathAllowed(path)) return errorf("文件 %q 的路径不能发布（非法路径）", path);
      out.push_back(path);
    }
  }
  return Error();
}

std::pair<ReleaseFile, Error> describeFile(const std::string& root, const std::string& path) {
  auto [bytes, err] = fs::readFile(fs::join({root, path}));
  if (err) return {{}, err};
  // A client downloads no file above its limit: such a release could never
  // be switched to.
  if (bytes.size() > kMaxUpstreamBody) {
    return {{}, errorf("文件 %q 有 %d 字节，超过客户端下载的上限 %d 字节", path, bytes.size(), kMaxUpstreamBody)};
  }
  auto [digest, hashErr] = crypto::sha256(bytes);
  if (hashErr) return {{}, hashErr};
  return {ReleaseFile{path, bytes.size(), digest}, Error()};
}

// --- release: the sequence number

// DIR's previous release, if it has one. One that cannot be read is an
// error unless the sequence number is given: without it, nothing tells
// which number comes next.
std::pair<std::optional<ReleaseManifest>, Error> readPrevious(const std::string& dir, bool seqGiven) {
  auto [bytes, err] = fs::readFile(fs::join({dir, kManifest}));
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
  if (given == 0) {
    const uint64_t last = previous ? previous->sequence : 0;
    if (last >= kMaxReleaseNumber) return {0, errorf("上一版的序号 %d 已是最大值", last)};
    return {last + 1, Error()};
  }
  if (given < 0 || static_cast<uint64_t>(given) > kMaxReleaseNumber) {
    return {0, errorf("非法序号 %d（应为 1 到 %d）", given, kMaxReleaseNumber)};
  }
  const uint64_t seq = static_cast<uint64_t>(given);
  if (previous && (seq < previous->sequence || (seq == previous->sequence && !sameReleaseContent(*previous, next)))) {
    streams.err(format("警告：序号 %d 不高于上一版的 %d，已经取到上一版的客户端会拒绝这一版\n", seq, previous->sequence));
  }
  return {seq, Error()};
}

// --- release: the documents

std::string versionDoc(const std::string& version) {
  JsonWriter w;
  w.beginObject().member("version").string(version).endObject();
  return indentJson(w.str()) + "\n";
}

std::string fileListDoc(const std::vector<ReleaseFile>& files) {
  JsonWriter w;
  w.beginArray();
  for (const ReleaseFile& f : files) w.string(f.path);
  w.endArray();
  return indentJson(w.str()) + "\n";
}

std::pair<std::string, Error> signaturesDoc(const std::string& manifest, const std::vector<SigningKey>& keys) {
  std::vector<ReleaseSignature> signatures;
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
    auto [old, err] = fs::readFile(fs::join({dir, d.name}));
    if (err && !isNotExist(err)) return err;
    before.push_back(err ? std::nullopt : std::optional<std::string>(std::move(old)));
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    const std::string path = fs::join({dir, docs[i].name});
    if (Error err = fs::writeFileAtomic(path, docs[i].bytes, kPublicPerm)) {
      for (size_t j = 0; j < i; ++j) {
        const std::string written = fs::join({dir, docs[j].name});
        if (before[j]) {
          fs::writeFileAtomic(written, *before[j], kPublicPerm);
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
  if (Error werr = fs::writeFileAtomic(keyPath, key.pem(), kPrivatePerm)) return werr;
  if (Error werr = fs::writeFileAtomic(pubPath, key.publicKey().pem(), kPublicPerm)) {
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
  std::vector<Document> docs = {{kFileList, fileListDoc(manifest.files)},
                                {kManifest, manifestBytes},
                                {kSignatures, std::move(signatures)},
                                {kVersionDoc, versionDoc(manifest.version)}};
  if (Error err = writeDocuments(f.dir, docs)) return err;
  streams.out(format("已发布版本 %s（序号 %d，%d 个文件，%d 个签名）到 %s\n", manifest.version, manifest.sequence,
                     manifest.files.size(), signing.size(), f.dir));
  if (manifest.rollout < kFullRollout) {
    streams.out(format("分批发布：只有 %d%% 的客户端会取这一版；提高比例时用同样的目录和版本再发布一次\n", manifest.rollout));
  }
  return Error();
}

}  // namespace pw
