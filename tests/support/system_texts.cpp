#include "support/system_texts.h"

#ifdef _WIN32
#include <winsock2.h>

#include "platform/wide_win32.h"
#endif

namespace pw::test {

std::string addressInUseReason() {
#ifdef _WIN32
  // The system's message for WSAEADDRINUSE, where it has one (Wine has
  // none).
  std::string text = win::systemMessage(WSAEADDRINUSE);
  if (text.empty()) return "地址已被占用（10048）";
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
#else
  return "address already in use";
#endif
}

}  // namespace pw::test
