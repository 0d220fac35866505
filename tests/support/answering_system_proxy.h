#ifndef PW_TESTS_SUPPORT_ANSWERING_SYSTEM_PROXY_H_
#define PW_TESTS_SUPPORT_ANSWERING_SYSTEM_PROXY_H_

#include <memory>
#include <string>

#include "platform/proxy_route.h"

namespace pw::test {

// System proxy settings that route every server as a proxy script would
// answer `answer` ("PROXY host:port; DIRECT"), for routes that a test
// machine's own settings cannot give. Its routes come from "测试给出的路由".
std::shared_ptr<http_detail::SystemProxy> answeringSystemProxy(std::string answer);

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_ANSWERING_SYSTEM_PROXY_H_
