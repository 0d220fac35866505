#include "platform/proxy_report.h"

namespace pw {

std::vector<ProxySettingLine> systemProxySettingsAsRead() {
  return {{"系统代理设置", "Linux 上不读取，只看上面的环境变量"}};
}

}  // namespace pw
