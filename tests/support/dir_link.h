#ifndef PW_TESTS_SUPPORT_DIR_LINK_H_
#define PW_TESTS_SUPPORT_DIR_LINK_H_

#include <string>

namespace pw::test {

// Makes `link` a symbolic link to the directory `target`; false (with the
// reason in `why`) where this system lets the test make none. Under Wine,
// whose own call claims success without making a link, the link is made on
// the host, as a user of the Windows program would meet one there.
bool makeDirectoryLink(const std::string& target, const std::string& link, std::string* why);

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_DIR_LINK_H_
