/*
 * Gives tests a scratch directory and small helpers to read, write and list files. Paths come in
 * and go out as UTF-8 strings and become filesystem paths only inside each call, so both
 * conversions must stay in step.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace pw::test {

namespace stdfs = std::filesystem;

namespace {

// Paths are UTF-8 texts, as in the program; a plain std::string would be
// read in the ANSI code page on Windows.
stdfs::path fromUtf8(const std::string& s) { return stdfs::path(std::u8string(s.begin(), s.end())); }

std::string toUtf8(const stdfs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    stdfs::path p = stdfs::temp_directory_path() / ("pw-test-" + std::to_string(rd()));
    // False means the name was already there, so another number is drawn; other failures throw and
    // leave the loop.
    if (stdfs::create_directory(p)) {
      path_ = toUtf8(p);
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  stdfs::remove_all(fromUtf8(path_), ec);
}

std::string TempDir::sub(const std::string& relative) const {
  return toUtf8(fromUtf8(path_) / fromUtf8(relative).make_preferred());
}

std::string readAll(const std::string& path) {
  std::ifstream in(fromUtf8(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeAll(const std::string& path, const std::string& data) {
  stdfs::path p = fromUtf8(path);
  // A bare file name has no parent, and there is nothing to create for it.
  if (p.has_parent_path()) stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

bool exists(const std::string& path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link counts as existing.
  return stdfs::exists(stdfs::symlink_status(fromUtf8(path), ec));
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(fromUtf8(dir))) names.push_back(toUtf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> listTree(const std::string& dir) {
  const stdfs::path root = fromUtf8(dir);
  std::vector<std::string> names;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    std::u8string relative = stdfs::relative(e.path(), root).generic_u8string();
    names.emplace_back(relative.begin(), relative.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pw::test
