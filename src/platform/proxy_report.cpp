#include "platform/proxy_report.h"

#include "platform/proxy_env.h"

namespace pw {

std::vector<ProxySettingLine> proxySettingsAsRead() {
  const ProxyEnv env = ProxyEnv::fromEnvironment();
  std::vector<ProxySettingLine> lines{
      {"HTTPS_PROXY", env.httpsProxy},
      {"HTTP_PROXY", env.httpProxy},
      {"NO_PROXY", env.noProxy},
  };
  for (ProxySettingLine& line : systemProxySettingsAsRead()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace pw
