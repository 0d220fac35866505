#ifndef PW_TESTS_SUPPORT_TEMP_DIR_H_
#define PW_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>
#include <vector>

namespace pw::test {

// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative path written with "/".
  std::string sub(const std::string& relative) const;

 private:
  std::string path_;
};

// Reads a whole file; "" when it cannot be read.
std::string readAll(const std::string& path);
// Writes a whole file, making its parent directories.
void writeAll(const std::string& path, const std::string& data);
bool exists(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> listDir(const std::string& dir);
// Every entry below a directory as a path relative to it, written with "/",
// sorted.
std::vector<std::string> listTree(const std::string& dir);

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_TEMP_DIR_H_
