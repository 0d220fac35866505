#ifndef PW_PLATFORM_PROXY_SETTING_H_
#define PW_PLATFORM_PROXY_SETTING_H_

#include <string_view>

#include "base/error.h"
#include "platform/http_url.h"

namespace pw {

// Which way the HTTP client goes to a server, as serve's -proxy flag sets it.
struct ProxySetting {
  enum class Mode {
    kAuto,    // the proxy variables where one is set, else the user's system
              // settings (where the system has them), else direct
    kDirect,  // never through a proxy
    kFixed,   // always through `fixed`
  };
  Mode mode = Mode::kAuto;
  HttpUrl fixed{};  // kFixed only: an http:// proxy, perhaps with user:password
};

// Reads a -proxy value: "auto", "direct", or a proxy's address,
// "http://[user:password@]host[:port]" or the same without "http://". The
// error says what is wrong, without the password.
Error parseProxySetting(std::string_view text, ProxySetting* out);

}  // namespace pw

#endif  // PW_PLATFORM_PROXY_SETTING_H_
