#include "platform/proxy_setting.h"

#include <string>

#include "base/format.h"
#include "base/strings.h"

namespace pw {

Error parseProxySetting(std::string_view text, ProxySetting* out) {
  // The words in any case: "Direct" is no host name anyone means.
  if (asciiLower(text) == "auto") {
    *out = ProxySetting{};
    return Error();
  }
  if (asciiLower(text) == "direct") {
    *out = ProxySetting{.mode = ProxySetting::Mode::kDirect, .fixed = {}};
    return Error();
  }
  HttpUrl url;
  const std::string written = text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  Error err = parseHttpUrl(written, &url);
  // The password stays out of every message: a caller may log it.
  const auto refuse = [](std::string_view why) {
    return errorf("-proxy 应为 auto、direct 或 http://主机:端口（%s）", why);
  };
  if (err || url.host.empty()) return refuse("代理地址无法解析");
  if (url.scheme != "http") return refuse(format("不支持 %s 代理", url.scheme));
  if ((!url.path.empty() && url.path != "/") || !url.query.empty() || url.forceQuery) {
    return refuse("代理地址不能带路径");
  }
  if (!url.port.empty() && (url.port.size() > 5 || std::stoi(url.port) < 1 || std::stoi(url.port) > 65535)) {
    return refuse("端口无效");
  }
  url.path.clear();
  *out = ProxySetting{.mode = ProxySetting::Mode::kFixed, .fixed = url};
  return Error();
}

}  // namespace pw
