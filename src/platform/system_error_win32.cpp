#include "platform/system_error.h"

#include <windows.h>

#include <string_view>

#include "base/format.h"
#include "platform/wide_win32.h"

namespace pw {
namespace {

// The network errors a service meets, in the program's words.
std::string_view networkErrorWords(int code) {
  switch (code) {
    case 10013: return "权限不足";        // WSAEACCES
    case 10048: return "地址已被占用";    // WSAEADDRINUSE
    case 10049: return "地址不可用";      // WSAEADDRNOTAVAIL
    case 10050: return "网络已断开";      // WSAENETDOWN
    case 10051: return "网络不可达";      // WSAENETUNREACH
    case 10053: return "连接被本机中止";  // WSAECONNABORTED
    case 10054: return "连接被对方重置";  // WSAECONNRESET
    case 10055: return "缓冲区空间不足";  // WSAENOBUFS
    case 10060: return "连接超时";        // WSAETIMEDOUT
    case 10061: return "连接被拒绝";      // WSAECONNREFUSED
    case 10065: return "主机不可达";      // WSAEHOSTUNREACH
  }
  return "";
}

}  // namespace

std::string systemErrorText(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return ec.message();
  std::string text = win::systemMessage(ec.value());
  if (!text.empty()) return text;
  const std::string_view words = networkErrorWords(ec.value());
  if (!words.empty()) return format("%s（%d）", words, ec.value());
  return format("系统错误 %d", ec.value());
}

}  // namespace pw
