#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/crash_point.h"
#include "base/path_rules.h"
#include "platform/fs_primitives.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

namespace pw {
namespace {

using test::TempDir;

std::vector<std::string> names(const std::string& dir) {
  auto [entries, err] = fs::listDir(dir);
  EXPECT_FALSE(err) << err.text();
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

std::vector<std::string> tempFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : names(dir)) {
    if (fs::isTempFileName(name)) out.push_back(name);
  }
  return out;
}

// Temporary-name numbers from a list (its last one repeated), for as long
// as the object lives.
class TempNumbers {
 public:
  explicit TempNumbers(std::vector<uint64_t> sequence) {
    auto next = std::make_shared<size_t>(0);
    fs::detail::setTempNumberSource([sequence = std::move(sequence), next] {
      const size_t i = std::min(*next, sequence.size() - 1);
      ++*next;
      return sequence[i];
    });
  }
  ~TempNumbers() { fs::detail::setTempNumberSource(nullptr); }
};

TEST(FsPathTest, PlatformRulesAndJoin) {
  EXPECT_EQ(fs::join({}), "");
  EXPECT_EQ(fs::join({"", ""}), "");
  EXPECT_EQ(fs::join({"", "KaViNorWPS", "cache"}), std::string("KaViNorWPS") + fs::kSeparator + "cache");
  EXPECT_EQ(fs::dir(std::string("a") + fs::kSeparator + "b"), "a");
  EXPECT_EQ(fs::dir("b"), ".");
  EXPECT_EQ(fs::clean(""), ".");
}

TEST(FsTest, StatReadAndMissingEntries) {
  TempDir tmp;
  const std::string file = fs::join({tmp.path(), "f.bin"});
  const std::string data("a\0b\r\n\xff", 6);
  test::writeAll(file, data);

  auto [info, err] = fs::stat(file);
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(info.isDir);
  EXPECT_EQ(info.size, data.size());
  auto [dirInfo, dirErr] = fs::stat(tmp.path());
  ASSERT_FALSE(dirErr);
  EXPECT_TRUE(dirInfo.isDir);

  auto [bytes, readErr] = fs::readFile(file);
  ASSERT_FALSE(readErr) << readErr.text();
  EXPECT_EQ(bytes, data);

  const std::string missing = fs::join({tmp.path(), "missing"});
  auto [missingInfo, statErr] = fs::stat(missing);
  EXPECT_TRUE(isNotExist(statErr));
  EXPECT_NE(statErr.text().find(missing), std::string::npos) << statErr.text();
  auto [nothing, missingErr] = fs::readFile(missing);
  EXPECT_TRUE(isNotExist(missingErr));
  EXPECT_TRUE(isNotExist(fs::remove(missing)));

  auto [dirBytes, readDirErr] = fs::readFile(tmp.path());
  EXPECT_TRUE(readDirErr) << "a directory is not a readable file";
  EXPECT_FALSE(isNotExist(readDirErr));
}

TEST(FsTest, MakeDirsRemoveAndList) {
  TempDir tmp;
  const std::string deep = fs::join({tmp.path(), "a", "b", "c"});
  ASSERT_FALSE(fs::makeDirs(deep, 0755));
  EXPECT_FALSE(fs::makeDirs(deep, 0755)) << "an existing directory is no error";
  test::writeAll(fs::join({tmp.path(), "a", "z.txt"}), "z");
  test::writeAll(fs::join({tmp.path(), "a", "B.txt"}), "b");

  auto [entries, err] = fs::listDir(fs::join({tmp.path(), "a"}));
  ASSERT_FALSE(err);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "B.txt");
  EXPECT_FALSE(entries[0].isDir);
  EXPECT_EQ(entries[1].name, "b");
  EXPECT_TRUE(entries[1].isDir);
  EXPECT_EQ(entries[2].name, "z.txt");

  // A file in the way of a directory chain.
  Error blocked = fs::makeDirs(fs::join({tmp.path(), "a", "z.txt", "sub"}), 0755);
  EXPECT_TRUE(blocked);
  EXPECT_TRUE(fs::makeDirs(fs::join({tmp.path(), "a", "z.txt"}), 0755));

  EXPECT_TRUE(fs::remove(fs::join({tmp.path(), "a"}))) << "a directory with entries stays";
  EXPECT_FALSE(fs::remove(fs::join({tmp.path(), "a", "B.txt"})));
  EXPECT_FALSE(fs::removeAll(fs::join({tmp.path(), "a"})));
  EXPECT_FALSE(test::exists(fs::join({tmp.path(), "a"})));
  EXPECT_FALSE(fs::removeAll(fs::join({tmp.path(), "a"}))) << "a missing tree is no error";
  EXPECT_TRUE(isNotExist(fs::listDir(fs::join({tmp.path(), "a"})).second));
}

TEST(FsTest, RenameReplacesTarget) {
  TempDir tmp;
  const std::string from = fs::join({tmp.path(), "from"});
  const std::string to = fs::join({tmp.path(), "to"});
  test::writeAll(from, "new");
  test::writeAll(to, "old");
  ASSERT_FALSE(fs::rename(from, to));
  EXPECT_EQ(test::readAll(to), "new");
  EXPECT_FALSE(test::exists(from));
  EXPECT_TRUE(isNotExist(fs::rename(from, to)));
}

// A second name for a file: both stay after the other goes, a rename over
// one leaves the other as it was, and nothing at the new name is replaced.
TEST(FsTest, HardLinkSharesTheBytesAndReplacesNothing) {
  TempDir tmp;
  const std::string first = fs::join({tmp.path(), "first"});
  const std::string second = fs::join({tmp.path(), "second"});
  test::writeAll(first, "bytes");
  ASSERT_FALSE(fs::hardLink(first, second, fs::Flush::durable));
  EXPECT_EQ(test::readAll(second), "bytes");

  ASSERT_FALSE(fs::writeFileAtomic(first, "replaced", 0644));
  EXPECT_EQ(test::readAll(second), "bytes") << "a store renames over a name, never writes into the file";
  ASSERT_FALSE(fs::remove(first));
  EXPECT_EQ(test::readAll(second), "bytes");

  test::writeAll(first, "other");
  Error taken = fs::hardLink(first, second);
  ASSERT_TRUE(taken);
  EXPECT_NE(taken.text().find(second), std::string::npos) << taken.text();
  EXPECT_EQ(test::readAll(second), "bytes");
  EXPECT_TRUE(isNotExist(fs::hardLink(fs::join({tmp.path(), "missing"}), fs::join({tmp.path(), "third"}))));
}

// What the reads of cached files and of a publisher's folder take: a
// regular file, whole or by pieces, within its limit; never what a link
// names, never a FIFO's writer awaited.
TEST(FsRegularReadTest, TakesRegularFilesWithinTheirLimitOnly) {
  TempDir tmp;
  const std::string file = tmp.sub("file"), dir = tmp.sub("dir");
  test::writeAll(file, "0123456789");
  std::filesystem::create_directory(dir);
  auto [whole, err] = fs::readRegularFile(file, 10);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(whole, "0123456789");

  struct Case {
    const char* what;
    std::string path;
    uint64_t limit;
    Error want;
  } cases[] = {
      {"one byte over the limit", file, 9, fs::errTooLarge},
      {"a directory", dir, 100, fs::errNotRegular},
#ifndef _WIN32
      {"a link to a regular file", tmp.sub("link"), 100, fs::errNotRegular},
      {"a link to a device", tmp.sub("zero"), 100, fs::errNotRegular},
      {"a FIFO", tmp.sub("fifo"), 100, fs::errNotRegular},
#endif
  };
#ifndef _WIN32
  std::filesystem::create_symlink(file, tmp.sub("link"));
  std::filesystem::create_symlink("/dev/zero", tmp.sub("zero"));
  ASSERT_EQ(::mkfifo(tmp.sub("fifo").c_str(), 0644), 0);
#endif
  for (const Case& c : cases) {
    auto [bytes, readErr] = fs::readRegularFile(c.path, c.limit);
    EXPECT_TRUE(readErr.is(c.want)) << c.what << ": " << readErr.text();
    EXPECT_NE(readErr.text().find(c.path), std::string::npos) << c.what << ": " << readErr.text();
    EXPECT_EQ(bytes, "") << c.what;
  }
  EXPECT_TRUE(isNotExist(fs::readRegularFile(tmp.sub("missing")).second));

  // By pieces: `take` sees the size first seen, and its error ends the read.
  std::string pieces;
  Error stop = newError("stop");
  Error got = fs::readRegular(file, 100, [&](std::string_view piece, uint64_t size) {
    EXPECT_EQ(size, 10u);
    pieces += piece;
    return stop;
  });
  EXPECT_TRUE(got.is(stop));
  EXPECT_EQ(pieces, "0123456789");
}

// keygen's way of writing: a name that is taken stays as it is, whatever
// stands there.
TEST(FsNewFileTest, WritesOnlyWhereNoEntryIs) {
  TempDir tmp;
  ASSERT_FALSE(fs::writeFileNew(tmp.sub("new"), "fresh", 0644));
  EXPECT_EQ(test::readAll(tmp.sub("new")), "fresh");
  EXPECT_TRUE(fs::entryExists(tmp.sub("new")).first);
  EXPECT_FALSE(fs::entryExists(tmp.sub("missing")).first);

  std::vector<std::string> taken = {"new"};
#ifndef _WIN32
  // A link whose target is missing is an entry too; writing through it
  // would make a file where it points.
  std::filesystem::create_symlink(tmp.sub("target"), tmp.sub("dangling"));
  EXPECT_TRUE(fs::entryExists(tmp.sub("dangling")).first);
  taken.push_back("dangling");
#endif
  for (const std::string& name : taken) {
    Error err = fs::writeFileNew(tmp.sub(name), "other", 0644);
    const SystemError* sys = err.as<SystemError>();
    ASSERT_TRUE(sys) << name << ": " << err.text();
    EXPECT_EQ(sys->code(), std::errc::file_exists) << name;
  }
  EXPECT_EQ(test::readAll(tmp.sub("new")), "fresh");
  EXPECT_FALSE(test::exists(tmp.sub("target")));
  EXPECT_TRUE(tempFilesIn(tmp.path()).empty());
}

TEST(FsAtomicWriteTest, CreatesParentsAndReplacesExistingFile) {
  TempDir tmp;
  const std::string target = fs::join({tmp.path(), "versions", "1.0", "js", "app.js"});
  ASSERT_FALSE(fs::writeFileAtomic(target, "first", 0644));
  EXPECT_EQ(test::readAll(target), "first");
  ASSERT_FALSE(fs::writeFileAtomic(target, std::string("second\0", 7), 0644));
  EXPECT_EQ(test::readAll(target), std::string("second\0", 7));
  ASSERT_FALSE(fs::writeFileAtomic(target, "", 0644));
  EXPECT_EQ(test::readAll(target), "");
  EXPECT_EQ(names(fs::dir(target)), std::vector<std::string>{"app.js"}) << "no temporary file is left";
}

TEST(FsAtomicWriteTest, SetsRequestedPermissionBits) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no POSIX permission bits";
#else
  TempDir tmp;
  const std::string target = fs::join({tmp.path(), "f"});
  ASSERT_FALSE(fs::writeFileAtomic(target, "x", 0640));
  struct ::stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
}

TEST(FsAtomicWriteTest, RenameOntoDirectoryFailsAfterRetries) {
  TempDir tmp;
  const std::string target = fs::join({tmp.path(), "taken"});
  ASSERT_FALSE(fs::makeDirs(fs::join({target, "inside"}), 0755));

  const auto start = std::chrono::steady_clock::now();
  Error err = fs::writeFileAtomic(target, "data", 0644);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(err);
  const SystemError* sys = err.as<SystemError>();
  ASSERT_NE(sys, nullptr) << err.text();
  EXPECT_EQ(sys->op(), "rename");
  EXPECT_NE(sys->path().find(target), std::string::npos);
  EXPECT_GE(elapsed, std::chrono::milliseconds(800)) << "nine pauses of 100 ms lie between the attempts";
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"taken"}) << "the temporary file is gone";
  EXPECT_EQ(names(target), std::vector<std::string>{"inside"});
}

TEST(FsAtomicWriteTest, ParentThatIsAFileFails) {
  TempDir tmp;
  const std::string file = fs::join({tmp.path(), "file"});
  test::writeAll(file, "keep");
  Error err = fs::writeFileAtomic(fs::join({file, "child"}), "data", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(test::readAll(file), "keep");
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"file"});
}

TEST(FsAtomicWriteTest, TemporaryNameCollisionDrawsAnotherNumber) {
  TempDir tmp;
  const std::string someoneElses = fs::join({tmp.path(), ".tmp..7"});
  test::writeAll(someoneElses, "another writer's file");
  TempNumbers numbers({7, 7, 8});

  const std::string target = fs::join({tmp.path(), "target"});
  ASSERT_FALSE(fs::writeFileAtomic(target, "mine", 0644));
  EXPECT_EQ(test::readAll(target), "mine");
  EXPECT_EQ(test::readAll(someoneElses), "another writer's file") << "an existing file is never opened";
  EXPECT_EQ(tempFilesIn(tmp.path()), std::vector<std::string>{".tmp..7"});
}

// A write error (the file-size limit) leaves the old target and no temporary
// file behind.
TEST(FsAtomicWriteTest, WriteErrorLeavesTargetAndNoTemporaryFile) {
#ifdef _WIN32
  GTEST_SKIP() << "the file-size limit (RLIMIT_FSIZE) that makes the write fail is POSIX only";
#else
  TempDir tmp;
  const std::string target = fs::join({tmp.path(), "target"});
  test::writeAll(target, "old");

  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = fs::writeFileAtomic(target, std::string(64 * 1024, 'x'), 0644);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_TRUE(err);
  const SystemError* sys = err.as<SystemError>();
  ASSERT_NE(sys, nullptr) << err.text();
  EXPECT_EQ(sys->op(), "write");
  EXPECT_EQ(test::readAll(target), "old");
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"target"});
#endif
}

// Writers racing on one target: every read sees one whole version, and no
// temporary file survives.
TEST(FsAtomicWriteConcurrencyTest, ReadersSeeWholeFiles) {
  TempDir tmp;
  const std::string target = fs::join({tmp.path(), "shared.js"});
  constexpr size_t kSize = 64 * 1024;
  constexpr int kWriters = 4;
  constexpr int kWritesEach = 25;
  ASSERT_FALSE(fs::writeFileAtomic(target, std::string(kSize, '0'), 0644));

  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  std::vector<Error> failures(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWritesEach && !failures[w]; ++i) {
        failures[w] = fs::writeFileAtomic(target, std::string(kSize, static_cast<char>('a' + w)), 0644);
      }
      running.fetch_sub(1);
    });
  }
  int torn = 0;
  int reads = 0;
  while (running.load() > 0 && reads < 100000) {
    auto [data, err] = fs::readFile(target);
    ++reads;
    if (err || data.size() != kSize || data.find_first_not_of(data[0]) != std::string::npos) ++torn;
  }
  for (auto& t : writers) t.join();

  for (const Error& e : failures) {
#ifdef _WIN32
    // Windows replaces no file that a reader holds open; a reader that never
    // lets go may make a write fail after its retries, never tear the file.
    const SystemError* sys = e.as<SystemError>();
    EXPECT_TRUE(!e || (sys && sys->op() == "rename")) << e.text();
#else
    EXPECT_FALSE(e) << e.text();
#endif
  }
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_TRUE(tempFilesIn(tmp.path()).empty());
}

TEST(FsAppendFileTest, AppendsWholeWritesFromSeveralHandles) {
  TempDir tmp;
  const std::string path = fs::join({tmp.path(), "shim.log"});
  test::writeAll(path, "earlier\n");
  {
    fs::AppendFile a;
    fs::AppendFile b;
    ASSERT_FALSE(a.open(path));
    ASSERT_FALSE(b.open(path));
    EXPECT_TRUE(a.write("one\n"));
    EXPECT_TRUE(b.write("two\n"));
    EXPECT_TRUE(a.write("three\n"));
    a.close();
    EXPECT_FALSE(a.write("lost\n")) << "a closed file takes no writes";
  }
  EXPECT_EQ(test::readAll(path), "earlier\none\ntwo\nthree\n");

  fs::AppendFile missingDir;
  Error err = missingDir.open(fs::join({tmp.path(), "no", "such", "dir", "log"}));
  EXPECT_TRUE(isNotExist(err)) << err.text();
  EXPECT_FALSE(missingDir.write("x"));
}

TEST(FsAppendFileTest, CreatesWith0644) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no POSIX permission bits";
#else
  TempDir tmp;
  const std::string path = fs::join({tmp.path(), "new.log"});
  const mode_t oldMask = ::umask(022);
  fs::AppendFile f;
  Error err = f.open(path);
  ::umask(oldMask);
  ASSERT_FALSE(err);
  struct ::stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
}

}  // namespace
}  // namespace pw

namespace pw {
namespace {

// What a write shows at each of its crash points: the point's name and the
// target's contents at that moment.
std::vector<std::string> stepsOf(const std::string& target, fs::Flush flush) {
  static std::vector<std::string>* steps = nullptr;
  static const std::string* watched = nullptr;
  std::vector<std::string> out;
  steps = &out;
  watched = &target;
  setCrashHook([](std::string_view name, std::string_view detail) {
    if (detail == *watched) steps->push_back(std::string(name) + "=" + test::readAll(*watched));
  });
  Error err = fs::writeFileAtomic(target, "new", 0644, flush);
  setCrashHook(nullptr);
  EXPECT_FALSE(err) << err.text();
  return out;
}

TEST(FsDurableWriteTest, FlushesBeforeTheRenameOnlyWhenDurable) {
  TempDir tmp;
  const std::string target = tmp.sub("made/below/file.txt");
  // The new name appears only after the flush; a deferred write has none.
  EXPECT_EQ(stepsOf(target, fs::Flush::durable),
            (std::vector<std::string>{"atomic.written=", "atomic.flushed=", "atomic.renamed=new"}));
  test::writeAll(target, "old");
  EXPECT_EQ(stepsOf(target, fs::Flush::deferred),
            (std::vector<std::string>{"atomic.written=old", "atomic.renamed=new"}));
  EXPECT_TRUE(tempFilesIn(tmp.sub("made/below")).empty());
}

TEST(FsDurableWriteTest, FlushTreeAndDurableRenames) {
  TempDir tmp;
  test::writeAll(tmp.sub("tree/a.js"), "a");
  test::writeAll(tmp.sub("tree/js/deep/b.js"), "b");
  ASSERT_FALSE(fs::makeDirs(tmp.sub("tree/empty"), 0755));
  EXPECT_FALSE(fs::flushTree(tmp.sub("tree")));
  EXPECT_TRUE(fs::flushTree(tmp.sub("missing")));

  EXPECT_FALSE(fs::flushDir(tmp.path()));
  ASSERT_FALSE(fs::rename(tmp.sub("tree"), tmp.sub("moved"), fs::Flush::durable));
  EXPECT_EQ(test::readAll(tmp.sub("moved/js/deep/b.js")), "b");
  EXPECT_TRUE(fs::rename(tmp.sub("tree"), tmp.sub("again"), fs::Flush::durable));
}

// A temporary name is never one that an add-in file may have: the clean-up
// of leftovers must not take a listed file (".tmp-keep.js") for one.
TEST(FsDurableWriteTest, TemporaryFileNames) {
  TempDir tmp;
  static std::string dir;
  static std::vector<std::string> during;
  dir = tmp.path();
  during.clear();
  setCrashHook([](std::string_view name, std::string_view) {
    if (name == "atomic.written") during = names(dir);
  });
  Error err = fs::writeFileAtomic(tmp.sub("a.js"), "x", 0644);
  setCrashHook(nullptr);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(fs::isTempFileName(during[0])) << during[0];
  EXPECT_FALSE(safePath("/" + during[0])) << during[0];
  for (const char* name : {".tmp-123", ".tmp-keep.js", "a.tmp..1", "1.0.tmp", ".tmp.", "tmp..1"}) {
    EXPECT_FALSE(fs::isTempFileName(name)) << name;
  }
}

}  // namespace
}  // namespace pw
