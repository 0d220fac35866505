// A release whose last write fails puts back what the folder held: shown on
// Windows, where a file held open by another program cannot be replaced.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "main/publisher_commands.h"
#include "platform/wide_win32.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

std::map<std::string, std::string> snapshot(const test::TempDir& dir, const std::string& sub) {
  std::map<std::string, std::string> files;
  for (const std::string& p : test::listTree(dir.sub(sub))) files[p] = test::readAll(dir.sub(sub + "/" + p));
  return files;
}

TEST(PublisherWin32Test, AFailedWritePutsBackTheDocumentsAlreadyWritten) {
  test::TempDir dir;
  CommandStreams quiet{[](std::string_view) {}, [](std::string_view) {}};
  ASSERT_FALSE(cmdKeygen({"-out", dir.sub("signer")}, quiet));
  test::writeAll(dir.sub("site/index.html"), "one");
  ASSERT_FALSE(cmdRelease({"-dir", dir.sub("site"), "-version", "1.0", "-key", dir.sub("signer.key")}, quiet));
  test::writeAll(dir.sub("site/index.html"), "two");
  const auto before = snapshot(dir, "site");

  // version.json, written last, held the way an editor or a scanner holds it.
  HANDLE held = ::CreateFileW(win::widen(dir.sub("site/version.json")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Error err = cmdRelease({"-dir", dir.sub("site"), "-version", "2.0", "-key", dir.sub("signer.key")}, quiet);
  ::CloseHandle(held);
  ASSERT_TRUE(err);
  EXPECT_EQ(snapshot(dir, "site"), before);
}

}  // namespace
}  // namespace pw
