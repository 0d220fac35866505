// The Windows side of the platform layer: sharing with other processes,
// long and Unicode paths, the read-only bit, UTF-8 error texts, standard
// streams that are missing.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/system.h"
#include "platform/wide_win32.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

using test::TempDir;

// A handle held as another program would hold it: no FILE_SHARE_DELETE, so
// the file cannot be replaced while it is open.
class ForeignHandle {
 public:
  explicit ForeignHandle(const std::string& path, DWORD share = FILE_SHARE_READ)
      : h_(::CreateFileW(win::widen(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~ForeignHandle() { close(); }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  void close() {
    if (ok()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  std::string readAll() {
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(h_, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    return out;
  }

 private:
  HANDLE h_;
};

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::listDir(dir).first) out.push_back(e.name);
  return out;
}

bool hasTempFile(const std::string& dir) {
  for (const std::string& n : names(dir)) {
    if (fs::isTempFileName(n)) return true;
  }
  return false;
}

TEST(FsWin32Test, HeldTargetFailsAfterTheRetriesAndStaysWhole) {
  TempDir tmp;
  const std::string target = fs::join({tmp.path(), "publish.xml"});
  test::writeAll(target, "old");
  ForeignHandle held(target);
  ASSERT_TRUE(held.ok());

  const auto start = std::chrono::steady_clock::now();
  Error err = fs::writeFileAtomic(target, "new", 0644);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(err);
  const SystemError* sys = err.as<SystemError>();
  ASSERT_NE(sys, nullptr) << err.text();
  EXPECT_EQ(sys->op(), "rename");
  EXPECT_EQ(sys->code(), std::errc::permission_denied) << err.text();
  EXPECT_GE(elapsed, std::chrono::milliseconds(800));
  held.close();
  EXPECT_EQ(test::readAll(target), "old");
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"publish.xml"}) << "no temporary file is left";
}

TEST(FsWin32Test, RetriesRideOutATargetHeldForAMoment) {
  TempDir tmp;
  const std::string target = fs::join({tmp.path(), "current.txt"});
  test::writeAll(target, "old");
  ForeignHandle held(target);
  ASSERT_TRUE(held.ok());

  Error err;
  std::thread writer([&] { err = fs::writeFileAtomic(target, "new", 0644); });
  // Once the temporary file is there the writer is at its renames, which
  // fail while the handle is open; let go of it then (bounded wait).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!hasTempFile(tmp.path()) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  held.close();
  writer.join();

  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(test::readAll(target), "new");
  EXPECT_FALSE(hasTempFile(tmp.path()));
}

TEST(FsWin32Test, LogCanBeReadAndRotatedByOthersWhileOpen) {
  TempDir tmp;
  const std::string path = fs::join({tmp.path(), "日志", "shim.log"});
  ASSERT_FALSE(fs::makeDirs(fs::dir(path), 0755));
  fs::AppendFile log;
  ASSERT_FALSE(log.open(path));
  ASSERT_TRUE(log.write("line one\n"));

  ForeignHandle reader(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader.ok()) << "another process may read the open log";
  EXPECT_EQ(reader.readAll(), "line one\n");
  reader.close();

  // A second instance rotating at start-up moves the file away under us.
  EXPECT_FALSE(fs::rename(path, path + ".1"));
  EXPECT_TRUE(log.write("line two\n"));
  log.close();
  EXPECT_EQ(test::readAll(path + ".1"), "line one\nline two\n");
}

TEST(FsWin32Test, PathsBeyondTheClassicLimitWork) {
  TempDir tmp;
  std::string dir = tmp.path();
  for (int i = 0; i < 8; ++i) dir = fs::join({dir, std::string(40, static_cast<char>('a' + i)) + " 目录"});
  const std::string file = fs::join({dir, "index.html"});
  ASSERT_GT(file.size(), 300u);

  ASSERT_FALSE(fs::writeFileAtomic(file, "<p>deep</p>", 0644));
  auto [data, readErr] = fs::readFile(file);
  EXPECT_FALSE(readErr) << readErr.text();
  EXPECT_EQ(data, "<p>deep</p>");
  auto [info, statErr] = fs::stat(file);
  EXPECT_FALSE(statErr) << statErr.text();
  EXPECT_EQ(info.size, 11u);
  EXPECT_EQ(names(dir), std::vector<std::string>{"index.html"});
  fs::AppendFile log;
  EXPECT_FALSE(log.open(fs::join({dir, "shim.log"})));
  log.close();
  // Forward slashes are separators too, also in a long path.
  std::string slashed = file;
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  EXPECT_FALSE(fs::stat(slashed).second);

  EXPECT_FALSE(fs::removeAll(fs::join({tmp.path(), std::string(40, 'a') + " 目录"})));
  EXPECT_TRUE(names(tmp.path()).empty());
}

// Names Windows refuses give an error naming the path, and nothing is left.
TEST(FsWin32Test, RefusedNamesFailCleanly) {
  TempDir tmp;
  for (const std::string& name : {std::string(300, 'n'), std::string("a<b"), std::string("x|y")}) {
    const std::string target = fs::join({tmp.path(), name});
    Error err = fs::writeFileAtomic(target, "data", 0644);
    ASSERT_TRUE(err) << name;
    EXPECT_NE(err.text().find(target), std::string::npos) << err.text();
    EXPECT_TRUE(names(tmp.path()).empty()) << name;
    EXPECT_TRUE(fs::makeDirs(fs::join({target, "sub"}), 0755)) << name;
    EXPECT_TRUE(names(tmp.path()).empty()) << name;
  }
}

TEST(FsWin32Test, OwnerWriteBitDecidesReadOnly) {
  TempDir tmp;
  const std::string locked = fs::join({tmp.path(), "locked"});
  const std::string open = fs::join({tmp.path(), "open"});
  ASSERT_FALSE(fs::writeFileAtomic(locked, "x", 0444));
  ASSERT_FALSE(fs::writeFileAtomic(open, "x", 0644));
  EXPECT_TRUE(::GetFileAttributesW(win::widen(locked).c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(::GetFileAttributesW(win::widen(open).c_str()) & FILE_ATTRIBUTE_READONLY);
  // Removal clears the bit first, as it does not stop removal on POSIX.
  EXPECT_FALSE(fs::remove(locked));
  ASSERT_FALSE(fs::writeFileAtomic(fs::join({tmp.path(), "tree", "locked"}), "x", 0444));
  EXPECT_FALSE(fs::removeAll(fs::join({tmp.path(), "tree"})));
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"open"});
}

TEST(FsWin32Test, ErrorsNameThePathInUtf8AndTellMissingFromBlocked) {
  TempDir tmp;
  const std::string missing = fs::join({tmp.path(), "缺少", "文件.txt"});
  auto [nothing, err] = fs::readFile(missing);
  ASSERT_TRUE(err);
  EXPECT_TRUE(isNotExist(err)) << err.text();
  const std::string text = err.text();
  EXPECT_TRUE(text.starts_with("open " + missing + ": ")) << text;
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << "no line break from the system's text";
  EXPECT_TRUE(isNotExist(fs::stat(fs::join({tmp.path(), "absent"})).second));

  // A file where a folder should be is no missing file.
  test::writeAll(fs::join({tmp.path(), "plain"}), "x");
  for (const std::string& below : {fs::join({tmp.path(), "plain", "x"}), fs::join({tmp.path(), "plain", "a", "b"})}) {
    auto [data, blocked] = fs::readFile(below);
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(isNotExist(blocked)) << blocked.text();
    EXPECT_FALSE(isNotExist(fs::listDir(below).second));
  }
}

TEST(SystemWin32Test, EnvironmentIsUtf8) {
  const std::wstring name = L"PW_TEST_环境";
  ASSERT_TRUE(::SetEnvironmentVariableW(name.c_str(), L"C:\\用户\\本地 数据"));
  EXPECT_EQ(sys::getenv("PW_TEST_环境"), "C:\\用户\\本地 数据");
  std::wstring longValue(5000, L'值');
  ASSERT_TRUE(::SetEnvironmentVariableW(name.c_str(), longValue.c_str()));
  EXPECT_EQ(sys::getenv("PW_TEST_环境"), win::narrow(longValue));
  ::SetEnvironmentVariableW(name.c_str(), nullptr);
  EXPECT_EQ(sys::getenv("PW_TEST_环境"), "");
}

TEST(SystemWin32Test, UserCacheDirIsTheLocalApplicationDataFolder) {
  auto [dir, err] = sys::userCacheDir();
  ASSERT_FALSE(err) << err.text();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(fs::stat(dir).first.isDir) << dir;
}

// A windowless program started without redirected streams has none: writes
// are dropped and reported as failed, and nothing breaks.
TEST(SystemWin32Test, MissingStandardStreamsDropWrites) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  ::SetStdHandle(STD_ERROR_HANDLE, INVALID_HANDLE_VALUE);
  const bool wroteOut = sys::writeStdout("dropped\n");
  const bool wroteErr = sys::writeStderr("dropped\n");
  ::SetStdHandle(STD_OUTPUT_HANDLE, out);
  ::SetStdHandle(STD_ERROR_HANDLE, err);
  EXPECT_FALSE(wroteOut);
  EXPECT_FALSE(wroteErr);
}

// The owner of the process's token, as a SID's text.
std::string currentUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> user(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  return std::string(static_cast<const char*>(static_cast<void*>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)),
                     ::GetLengthSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
}

struct Dacl {
  std::vector<std::string> allowed;  // the SIDs of the access-allowed entries
};

Dacl daclOf(const std::string& path) {
  DWORD size = 0;
  const std::wstring wide = win::widen(path);
  ::GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::vector<char> sd(size);
  Dacl out;
  if (!::GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, sd.data(), size, &size)) return out;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd.data(), &present, &acl, &defaulted) || !present || !acl) return out;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    out.allowed.emplace_back(static_cast<const char*>(sid), ::GetLengthSid(sid));
  }
  return out;
}

// The well-known SID S-1-5-18, the system's own account.
std::string localSystem() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  EXPECT_TRUE(::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &sid));
  std::string out(static_cast<const char*>(sid), ::GetLengthSid(sid));
  ::FreeSid(sid);
  return out;
}

// A private key written into any folder is for its owner alone: no group
// (Everyone, Users) is granted anything. Windows keeps the file's DACL as
// written (the user alone, nothing inherited); Wine keeps Unix permission
// bits instead and reads back the user and the system account.
TEST(FsWin32Test, OwnerOnlyBitsGiveTheFileToItsOwnerAlone) {
  TempDir dir;
  const std::string secret = dir.sub("signer.key"), shared = dir.sub("signer.pub");
  ASSERT_FALSE(fs::writeFileAtomic(secret, "private", 0600));
  ASSERT_FALSE(fs::writeFileAtomic(shared, "public", 0644));
  const std::string user = currentUser(), system = localSystem();
  Dacl key = daclOf(secret);
  ASSERT_FALSE(key.allowed.empty());
  for (const std::string& sid : key.allowed) EXPECT_TRUE(sid == user || sid == system);
  EXPECT_NE(std::find(key.allowed.begin(), key.allowed.end(), user), key.allowed.end());
  EXPECT_EQ(test::readAll(secret), "private");
  // Without those bits the file takes what the folder gives to others.
  Dacl pub = daclOf(shared);
  EXPECT_TRUE(std::any_of(pub.allowed.begin(), pub.allowed.end(),
                          [&](const std::string& sid) { return sid != user && sid != system; }));
}

}  // namespace
}  // namespace pw
