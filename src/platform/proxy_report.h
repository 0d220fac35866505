#ifndef PW_PLATFORM_PROXY_REPORT_H_
#define PW_PLATFORM_PROXY_REPORT_H_

#include <string>
#include <vector>

// The proxy settings as this program reads them, for a support report: a
// desktop that does not update is often one whose proxy settings are not what
// IT thinks they are. Values are as read, credentials included: the caller
// removes them before showing anything.
namespace pw {

struct ProxySettingLine {
  std::string name;   // "HTTPS_PROXY", or the system setting's name in the report's words
  std::string value;  // as read; "" when not set
};

// The proxy variables, then the user's system settings.
std::vector<ProxySettingLine> proxySettingsAsRead();

// The user's system settings where the program reads them (Windows: the
// Internet settings of the current user); a line that says it reads none
// elsewhere.
std::vector<ProxySettingLine> systemProxySettingsAsRead();

}  // namespace pw

#endif  // PW_PLATFORM_PROXY_REPORT_H_
