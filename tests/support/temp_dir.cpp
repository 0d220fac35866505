#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace pw::test {

namespace stdfs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    stdfs::path p = stdfs::temp_directory_path() / ("pw-test-" + std::to_string(rd()));
    if (stdfs::create_directory(p)) {
      path_ = p.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

std::string TempDir::sub(const std::string& relative) const {
  return (stdfs::path(path_) / stdfs::path(relative).make_preferred()).string();
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeAll(const std::string& path, const std::string& data) {
  stdfs::path p(path);
  if (p.has_parent_path()) stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

}  // namespace pw::test
