#ifndef PW_TESTS_SUPPORT_SYSTEM_TEXTS_H_
#define PW_TESTS_SUPPORT_SYSTEM_TEXTS_H_

#include <string>

namespace pw::test {

// The reason the server gives for an address that another socket holds:
// the program's own wording on Linux, the system's own text on Windows or
// the program's words where the system has none (lower-cased first letter,
// as the server prints reasons).
std::string addressInUseReason();

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_SYSTEM_TEXTS_H_
