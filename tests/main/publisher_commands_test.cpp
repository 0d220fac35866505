// The publisher's commands, keygen and release: the files they write, what
// today's clients read from them, and the errors that leave the folder as
// it was.
#include "main/publisher_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cache/release_manifest.h"
#include "cache/release_signatures.h"
#include "cache/upstream.h"
#include "cache/upstream_docs.h"
#include "platform/crypto.h"
#include "support/process.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace pw {
namespace {

// Runs keygen and release against a temporary folder that belongs to one test, then reads the
// written files back through the parsers and the signature check that clients use. The in-process
// commands send their text to two strings in the fixture, which keep growing over all commands of
// a test, so an exact comparison needs them empty or cleared first. A typical test makes a key,
// fills the site folder, releases, and inspects the documents beside the add-in's files. Tests of
// refusals take a snapshot of the site after a good release and compare it again after each failed
// one. The last test goes through the built program instead, with exit codes and real output
// streams.
class PublisherTest : public ::testing::Test {
 protected:
  // Runs a command in-process; its error, with both streams kept.
  Error keygen(const std::vector<std::string>& args) { return cmdKeygen(args, streams()); }
  Error release(const std::vector<std::string>& args) { return cmdRelease(args, streams()); }

  // The callbacks hold this fixture's address and append, so the streams must not outlive the test
  // object, and text from earlier commands stays in front of later text.
  CommandStreams streams() {
    return {[this](std::string_view s) { out_ += s; }, [this](std::string_view s) { err_ += s; }};
  }

  std::string path(const std::string& relative) const { return dir_.sub(relative); }
  // Without an argument the result is the folder itself with no trailing slash; the expected
  // messages are built from it and must match the -dir argument letter for letter.
  std::string site(const std::string& relative = "") const { return dir_.sub("site" + (relative.empty() ? "" : "/" + relative)); }

  // A new key pair NAME.key / NAME.pub in the test's folder.
  std::string newKey(const std::string& name) {
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. A failed keygen therefore still returns a path, and the caller's next step fails
    // too. The success text stays in out_.
    EXPECT_FALSE(keygen({"-out", path(name)}));
    return path(name + ".key");
  }

  // Three files that differ in what they exercise: a short one at the top, one of 70000 bytes in a
  // subfolder, and an empty one whose folder and name are not ASCII. Tests that count files rely
  // on there being exactly three.
  void addinFiles() {
    test::writeAll(site("index.html"), "<!doctype html>");
    test::writeAll(site("js/app.js"), std::string(70000, 'j'));
    test::writeAll(site("样式/主题.css"), "");
  }

  // Every file below the site with its contents.
  std::map<std::string, std::string> snapshot() const {
    // Keyed by the path relative to the site, so comparing two snapshots finds added, missing and
    // changed files alike. Timestamps and permissions are not part of it.
    std::map<std::string, std::string> files;
    for (const std::string& p : test::listTree(site())) files[p] = test::readAll(site(p));
    return files;
  }

  // Reads the file anew on each call, so the result belongs to the latest release; a test that
  // needs an earlier one must keep a copy, as the rollout test does.
  ReleaseManifest manifest() const {
    auto [m, err] = readReleaseManifest(test::readAll(site("release.json")));
    EXPECT_FALSE(err) << err.text();
    return m;
  }

  // Built from the .pub file alone, as a client would do it that never sees the private key.
  TrustedKey trustedKey(const std::string& name) const {
    auto [key, err] = trustedKeyFromPem(test::readAll(path(name + ".pub")));
    EXPECT_FALSE(err) << err.text();
    return key;
  }

  test::TempDir dir_;
  std::string out_, err_;
};

TEST_F(PublisherTest, KeygenWritesAKeyPairThatOpensslReads) {
  ASSERT_FALSE(keygen({"-out", path("signer")}));
  // The public key is derived again from the private key file and must equal the .pub file byte
  // for byte, which shows that the two files belong together.
  auto [key, err] = crypto::PrivateKey::fromPem(test::readAll(path("signer.key")));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(test::readAll(path("signer.pub")), key.publicKey().pem());
  const std::string id = trustedKey("signer").id;
  EXPECT_EQ(out_, "已生成私钥 " + path("signer.key") + "（只有本人可读）和公钥 " + path("signer.pub") +
                      "\n密钥 ID：" + id + "\n");
#ifndef _WIN32
  // Compared for equality with mode 0600, so a single extra bit for the group or for others fails
  // the test.
  EXPECT_EQ(std::filesystem::status(path("signer.key")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

// Whatever stands at either name stays, a link too, even one whose target
// is missing: nothing is written through it.
TEST_F(PublisherTest, KeygenNeverReplacesAnEntry) {
  struct Case {
    // The entry that already exists; keygen is asked for "k" and would write k.key and k.pub, so
    // each row blocks one of the two.
    const char* name;
    bool link;
  } cases[] = {{"k.key", false}, {"k.pub", false},
#ifndef _WIN32
               {"k.key", true}, {"k.pub", true},
#endif
  };
  for (const Case& c : cases) {
    // A folder for each case, because the listing below expects exactly one entry and leftovers of
    // the previous case would break it.
    test::TempDir fresh;
    if (c.link) {
      // "elsewhere" is never created, so the link dangles. A check that follows links would report
      // the name as free, and a write through it would create the target.
      std::filesystem::create_symlink(fresh.sub("elsewhere"), fresh.sub(c.name));
    } else {
      test::writeAll(fresh.sub(c.name), "keep");
    }
    Error err = cmdKeygen({"-out", fresh.sub("k")}, streams());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), fresh.sub(c.name) + " 已存在，不会覆盖");
    // Also shows that no half of a pair is left: with k.pub in the way, k.key must not remain, and
    // "elsewhere" must not have appeared.
    EXPECT_EQ(test::listDir(fresh.path()), std::vector<std::string>{c.name});
    if (c.link) {
      EXPECT_EQ(std::filesystem::read_symlink(fresh.sub(c.name)), fresh.sub("elsewhere"));
    } else {
      EXPECT_EQ(test::readAll(fresh.sub(c.name)), "keep");
    }
  }
  EXPECT_EQ(keygen({}).text(), "缺少 -out");
}

TEST_F(PublisherTest, ReleaseWritesWhatTodaysClientsAndTrustingClientsRead) {
  const std::string key = newKey("signer");
  addinFiles();
  test::writeAll(site("version.json"), "{\"version\":\"old\"}");  // replaced, never listed
  test::writeAll(site(".tmp..123"), "left by a crash");             // never listed
  test::writeAll(site("sub/Filelist.JSON"), "[]");                 // an add-in's own file: listed
  // newKey has left keygen's message in out_, and the next comparison is for the whole text.
  out_.clear();
  ASSERT_FALSE(release({"-dir", site(), "-version", "1.4.0", "-key", key}));
  EXPECT_EQ(out_, "已发布版本 1.4.0（序号 1，4 个文件，1 个签名）到 " + site() + "\n");
  EXPECT_EQ(err_, "");

  auto [version, vErr] = readVersionDoc(test::readAll(site("version.json")));
  EXPECT_FALSE(vErr);
  EXPECT_EQ(version, "1.4.0");
  auto [list, lErr] = readFileList(test::readAll(site("filelist.json")));
  EXPECT_FALSE(lErr);
  // In byte order: the non-ASCII name comes last because its UTF-8 bytes are above all ASCII
  // letters. These are the 4 files of the message: three from addinFiles and the one in sub, whose
  // name is reserved only at the top of the site.
  const std::vector<std::string> want = {"index.html", "js/app.js", "sub/Filelist.JSON", "样式/主题.css"};
  EXPECT_EQ(list, want);

  ReleaseManifest m = manifest();
  EXPECT_EQ(m.app, "kavinorwps");
  EXPECT_EQ(m.channel, "stable");
  EXPECT_EQ(m.version, "1.4.0");
  EXPECT_EQ(m.sequence, 1u);
  // Fatal, because the loop indexes m.files by the positions of want and would read past the end
  // of a shorter list.
  ASSERT_EQ(m.files.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string bytes = test::readAll(site(want[i]));
    EXPECT_EQ(m.files[i].path, want[i]);
    EXPECT_EQ(m.files[i].size, bytes.size());
    EXPECT_EQ(m.files[i].sha256, crypto::sha256(bytes).first) << want[i];
  }
  // An Error that tests false means accepted. The signatures are checked against the exact bytes
  // on disk, not against the parsed manifest.
  EXPECT_FALSE(verifyRelease(test::readAll(site("release.json")), test::readAll(site("release.json.sig")),
                             {trustedKey("signer")}));
  EXPECT_EQ(test::readAll(site(".tmp..123")), "left by a crash");
}

TEST_F(PublisherTest, SequenceNumbersFollowThePreviousRelease) {
  const std::string key = newKey("signer");
  addinFiles();
  ASSERT_FALSE(release({"-dir", site(), "-version", "1.0", "-key", key}));
  // The number counts on from the manifest found in the folder, here from 1 to 2, even though the
  // app and the channel differ from the previous release.
  ASSERT_FALSE(release({"-dir", site(), "-version", "1.1", "-key", key, "-app", "other", "-channel", "beta"}));
  EXPECT_EQ(manifest().sequence, 2u);
  EXPECT_EQ(manifest().app, "other");
  EXPECT_EQ(manifest().channel, "beta");
  // Going up from 2 to 40 leaves a gap, which is allowed without a warning; only numbers that do
  // not rise can draw one.
  ASSERT_FALSE(release({"-dir", site(), "-version", "1.2", "-key", key, "-seq", "40"}));
  EXPECT_EQ(manifest().sequence, 40u);
  EXPECT_EQ(err_, "");

  // The same content under the same number (signed again): no warning.
  ASSERT_FALSE(release({"-dir", site(), "-version", "1.2", "-key", key, "-seq", "40"}));
  EXPECT_EQ(err_, "");
  // A lower number, or the same number for other content: published, with a warning.
  ASSERT_FALSE(release({"-dir", site(), "-version", "1.3", "-key", key, "-seq", "40"}));
  EXPECT_EQ(err_, "警告：序号 40 不高于上一版的 40，已经取到上一版的客户端会拒绝这一版\n");
  // The warning for 40 has to go, or the comparison for 7 would see both lines.
  err_.clear();
  ASSERT_FALSE(release({"-dir", site(), "-version", "1.3", "-key", key, "-seq", "7"}));
  EXPECT_EQ(err_, "警告：序号 7 不高于上一版的 40，已经取到上一版的客户端会拒绝这一版\n");
  // The lower number is really written, so the warning does not hold the release back or raise the
  // number to 41.
  EXPECT_EQ(manifest().sequence, 7u);
}

TEST_F(PublisherTest, RolloutIsSignedAndRaisingItReleasesTheSameFilesAgain) {
  const std::string key = newKey("signer");
  addinFiles();
  ASSERT_FALSE(release({"-dir", site(), "-version", "1.0", "-key", key}));
  EXPECT_EQ(test::readAll(site("release.json")).find("rollout"), std::string::npos)
      << "a release to everyone stays readable by clients that know no rollout";
  ASSERT_FALSE(release({"-dir", site(), "-version", "1.1", "-key", key, "-rollout", "10"}));
  // A copy kept for the loop below, which overwrites release.json twice.
  const ReleaseManifest staged = manifest();
  EXPECT_EQ(staged.rollout, 10);
  EXPECT_NE(test::readAll(site("release.json")).find("\"rollout\": 10,"), std::string::npos);
  EXPECT_FALSE(verifyRelease(test::readAll(site("release.json")), test::readAll(site("release.json.sig")),
                             {trustedKey("signer")}));
  EXPECT_NE(out_.find("分批发布：只有 10% 的客户端会取这一版"), std::string::npos) << out_;
  // Both ends of the range are valid. The order 10, 0, 100 shows that the share may fall as well
  // as rise under the same version.
  for (const char* percent : {"0", "100"}) {
    ASSERT_FALSE(release({"-dir", site(), "-version", "1.1", "-key", key, "-rollout", percent}));
    EXPECT_EQ(manifest().rollout, std::stoi(percent));
    // The share and the sequence number both differ from the staged manifest here, so neither
    // counts as content.
    EXPECT_TRUE(sameReleaseContent(manifest(), staged)) << "the same files, only the share changes";
  }
  // Without -seq each run adds one: 1 for version 1.0, then 2, 3 and 4 for the shares 10, 0 and
  // 100.
  EXPECT_EQ(manifest().sequence, 4u) << "each share a release of its own";
  EXPECT_EQ(err_, "");
  // The nearest values outside the range on either side. The message repeats the number as it was
  // given.
  for (const char* percent : {"-1", "101"}) {
    Error err = release({"-dir", site(), "-version", "1.1", "-key", key, "-rollout", percent});
    ASSERT_TRUE(err) << percent;
    EXPECT_EQ(err.text(), std::string("-rollout 应在 0 到 100 之间，而不是 ") + percent);
  }
}

TEST_F(PublisherTest, EveryKeySignsAndEachSignatureStandsAlone) {
  const std::string oldKey = newKey("old"), newKey2 = newKey("new");
  addinFiles();
  ASSERT_FALSE(release({"-dir", site(), "-version", "2.0", "-key", oldKey, "-key", newKey2}));
  const std::string bytes = test::readAll(site("release.json")), sigs = test::readAll(site("release.json.sig"));
  EXPECT_EQ(readReleaseSignatures(sigs).first.size(), 2u);
  // Each check trusts one key only, so a signature by the other key in the same file must neither
  // satisfy it nor make it fail.
  EXPECT_FALSE(verifyRelease(bytes, sigs, {trustedKey("old")}));
  EXPECT_FALSE(verifyRelease(bytes, sigs, {trustedKey("new")}));
}

TEST_F(PublisherTest, FailuresNameTheProblemAndLeaveTheFolderAsItWas) {
  const std::string key = newKey("signer");
  test::writeAll(path("not-a-key.pem"), "hello");
  addinFiles();
  ASSERT_FALSE(release({"-dir", site(), "-version", "1.0", "-key", key}));
  // Taken after a good release, so the comparison covers the published documents too: a failed 1.1
  // must leave those of 1.0 in place.
  const std::map<std::string, std::string> before = snapshot();

  // Each row is a complete command line with one thing wrong, either in the arguments or in a file
  // added to the site. The paths are fixed when the table is built, after the key and the first
  // release exist.
  struct Case {
    std::vector<std::string> args;
    std::string reason;      // a part of the error's text
    std::string extraFile;   // put into the site first, when given
    // One byte is enough where the name is at fault; the row for big.bin sets kMaxUpstreamBody +
    // 1, the smallest size over the limit.
    size_t extraSize = 1;    // its length
  } cases[] = {
      {{"-version", "1.1", "-key", key}, "缺少 -dir", ""},
      {{"-dir", site(), "-key", key}, "缺少 -version", ""},
      {{"-dir", site(), "-version", "1.1"}, "缺少 -key", ""},
      {{"-dir", site(), "-version", "1.1 beta", "-key", key}, "非法版本号 \"1.1 beta\"", ""},
      {{"-dir", site(), "-version", "1.1", "-key", key, "-app", "a/b"}, "非法加载项名 \"a/b\"", ""},
      {{"-dir", site(), "-version", "1.1", "-key", path("missing.key")}, "读取私钥", ""},
      {{"-dir", site(), "-version", "1.1", "-key", path("not-a-key.pem")}, "私钥 " + path("not-a-key.pem") + "：找不到 PEM 块", ""},
      {{"-dir", site(), "-version", "1.1", "-key", path("signer.pub")}, "BEGIN PRIVATE KEY", ""},
      {{"-dir", site(), "-version", "1.1", "-key", key, "-key", key}, "是同一把密钥", ""},
      {{"-dir", site(), "-version", "1.1", "-key", key, "-seq", "-3"}, "非法序号 -3", ""},
      {{"-dir", site(), "-version", "1.1", "-key", key}, "文件 \"a..b.js\" 的路径不能发布（非法路径）", "a..b.js"},
      {{"-dir", site(), "-version", "1.1", "-key", key},
       "文件 \"big.bin\" 超过客户端下载的上限：" + site("big.bin") + " 有 " + std::to_string(kMaxUpstreamBody + 1) + " 字节",
       "big.bin",
       kMaxUpstreamBody + 1},
#ifndef _WIN32
      // Files that Windows cannot hold beside the others: a device name, a
      // name in other letter case.
      {{"-dir", site(), "-version", "1.1", "-key", key}, "文件 \"con.js\" 的路径不能发布", "con.js"},
      {{"-dir", site(), "-version", "1.1", "-key", key}, "只差大小写", "INDEX.html"},
#endif
      {{"-dir", path("nowhere"), "-version", "1.1", "-key", key}, "nowhere", ""},
      {{"-dir", site(), "-version", "1.1", "-key", key, "-verbose"}, "flag provided but not defined: -verbose", ""},
  };
  for (const auto& c : cases) {
    if (!c.extraFile.empty()) test::writeAll(site(c.extraFile), std::string(c.extraSize, 'x'));
    Error err = release(c.args);
    // Removed before the snapshot is taken, since the extra file is the test's own and would
    // otherwise count as a change.
    if (!c.extraFile.empty()) std::filesystem::remove(site(c.extraFile));
    ASSERT_TRUE(err) << c.reason;
    EXPECT_NE(err.text().find(c.reason), std::string::npos) << err.text();
    EXPECT_EQ(snapshot(), before) << c.reason;
  }
}

#ifndef _WIN32
// (On Windows the names in other letter case are the same file, and links
// need a privilege.)
// A folder that is not clean: each entry refused by name before a byte is
// written, quickly (a FIFO is not waited on, a device not read), the
// folder left as it was. A link is refused wherever it points: a release
// holds the files it lists, not names for others.
TEST_F(PublisherTest, ReleaseRefusesEveryEntryButPlainFilesNamingIt) {
  const std::string key = newKey("signer");
  addinFiles();
  // An ordinary, readable file, so the link to it can only be refused for being a link and not for
  // a missing or odd target.
  test::writeAll(path("outside.txt"), "not the add-in's");
  ASSERT_FALSE(release({"-dir", site(), "-version", "1.0", "-key", key}));
  const std::map<std::string, std::string> before = snapshot();
  namespace sfs = std::filesystem;
  auto file = [](const std::string& at) { test::writeAll(at, "x"); };
  struct Case {
    std::string name;
    // Receives the full path of the entry. An ASSERT inside such a function leaves only that
    // function, so the loop goes on and release then fails to give the expected reason.
    std::function<void(const std::string&)> make;
    std::string reason;
  } cases[] = {
      {"Version.json", file, "文件 \"Version.json\" 与发布文件 \"version.json\" 只差大小写"},
      {"js/APP.js", file, "文件路径 \"js/APP.js\" 与 \"js/app.js\" 只差大小写"},
      {"h.js", [&](const std::string& at) { sfs::create_symlink(path("outside.txt"), at); }, "\"h.js\" 是符号链接"},
      {"copy.html", [&](const std::string& at) { sfs::create_symlink(site("index.html"), at); }, "\"copy.html\" 是符号链接"},
      {"zero.bin", [](const std::string& at) { sfs::create_symlink("/dev/zero", at); }, "\"zero.bin\" 是符号链接"},
      {"lib", [&](const std::string& at) { sfs::create_symlink(dir_.path(), at); }, "\"lib\" 是符号链接"},
      {"pipe.js", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, "pipe.js 不是普通文件"},
      {"sock.js",
       [](const std::string& at) {
         // Binding is what creates the entry in the folder. Closing the descriptor does not remove
         // it, so the socket file is still there when release runs.
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // sun_path is a small fixed array, and a long temporary path would overflow it. Strictly
         // less leaves room for the terminating zero that the value-initialised addr supplies.
         ASSERT_LT(at.size(), sizeof addr.sun_path);
         std::copy(at.begin(), at.end(), addr.sun_path);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       "sock.js 不是普通文件"},
      {"bad\xFF.js", file, "文件 \"bad\\xff.js\" 的名字不是有效的 UTF-8"},
  };
  for (const auto& c : cases) {
    c.make(site(c.name));
    Error err = release({"-dir", site(), "-version", "1.1", "-key", key});
    // Removes the link itself, never its target. It must come before snapshot, which reads the
    // files it lists: reading on through a link to /dev/zero would not end, and opening the FIFO
    // would wait for a writer.
    sfs::remove(site(c.name));
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.text().find(c.reason), std::string::npos) << err.text();
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

#endif

TEST_F(PublisherTest, ReleaseRefusesAnEmptyFolderAndAnUnreadablePreviousRelease) {
  const std::string key = newKey("signer");
  // Holds a folder but no file, so folders alone do not make an add-in; the listing afterwards
  // shows that no document was written there either.
  std::filesystem::create_directories(site("empty/sub"));
  EXPECT_EQ(release({"-dir", site("empty"), "-version", "1.0", "-key", key}).text(), site("empty") + " 中没有加载项的文件");
  EXPECT_EQ(test::listTree(site("empty")), std::vector<std::string>{"sub"});

  addinFiles();
  // Valid JSON that is no manifest, so there is no previous number to count from. Starting again
  // at 1 could fall below what clients already hold, so release asks for -seq.
  test::writeAll(site("release.json"), "{\"format\":\"something else\"}");
  Error err = release({"-dir", site(), "-version", "1.0", "-key", key});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("已有的 release.json 无法读取，请用 -seq 给出序号"), std::string::npos) << err.text();
  // The site had no version.json before, so its absence shows that the refusal came before this
  // document was written.
  EXPECT_FALSE(test::exists(site("version.json")));
  // Given the number, the unreadable one is replaced.
  ASSERT_FALSE(release({"-dir", site(), "-version", "1.0", "-key", key, "-seq", "5"}));
  EXPECT_EQ(manifest().sequence, 5u);
}

// The commands through the built program: the command words, the exit
// status and the dispatch's "错误:" line.
TEST_F(PublisherTest, TheProgramRunsBothCommands) {
  test::ProcessOptions options;
  // The relative names below, "signer" and "site", resolve here, and the messages repeat them as
  // given rather than as full paths.
  options.workDir = dir_.path();
  test::ProcessResult r = test::runProgram({"keygen"}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "错误: 缺少 -out\n");

  r = test::runProgram({"keygen", "-out", "signer"}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Searched for rather than compared whole; the exact text is checked by the in-process test.
  EXPECT_NE(r.out.find("密钥 ID：" + trustedKey("signer").id), std::string::npos) << r.out;

  addinFiles();
  r = test::runProgram({"release", "-dir", "site", "-version", "9.0", "-key", "signer.key"}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "已发布版本 9.0（序号 1，3 个文件，1 个签名）到 site\n");
  EXPECT_FALSE(verifyRelease(test::readAll(site("release.json")), test::readAll(site("release.json.sig")),
                             {trustedKey("signer")}));

  r = test::runProgram({"release", "-dir", "site", "-version", "9.1"}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "错误: 缺少 -key\n");
}

}  // namespace
}  // namespace pw
