/*
 * Supplies the expected wording for a taken address; on Windows only an ASCII capital at the front
 * of the system's text is lowered.
 */
#include "support/system_texts.h"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace pw::test {

std::string addressInUseReason() {
#ifdef _WIN32
  std::string text = boost::system::error_code(boost::asio::error::address_in_use).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
#else
  return "address already in use";
#endif
}

}  // namespace pw::test
