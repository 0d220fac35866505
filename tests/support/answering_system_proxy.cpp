#include "support/answering_system_proxy.h"

#include <utility>
#include <vector>

#include "platform/proxy_system.h"

namespace pw::test {
namespace {

class AnsweringSystemProxy : public http_detail::SystemProxy {
 public:
  explicit AnsweringSystemProxy(std::string answer) : answer_(std::move(answer)) {}

  http_detail::ProxyRoute routeFor(const HttpUrl&) override {
    std::vector<http_detail::ProxyWay> ways = http_detail::parseProxyAnswer(answer_);
    if (ways.empty()) ways.push_back(http_detail::ProxyWay());
    return http_detail::ProxyRoute{.ways = std::move(ways), .origin = "测试给出的路由"};
  }

 private:
  const std::string answer_;
};

}  // namespace

std::shared_ptr<http_detail::SystemProxy> answeringSystemProxy(std::string answer) {
  return std::make_shared<AnsweringSystemProxy>(std::move(answer));
}

}  // namespace pw::test
