#include "support/dir_link.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pw::test {

bool makeDirectoryLink(const std::string& target, const std::string& link, std::string* why) {
  if (::symlink(target.c_str(), link.c_str()) == 0) return true;
  *why = std::strerror(errno);
  return false;
}

}  // namespace pw::test
