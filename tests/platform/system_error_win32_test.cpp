// System errors in the system's words, and the program's own where the
// system has none.
#include "platform/system_error.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <boost/asio/error.hpp>

#include "platform/wide_win32.h"

namespace pw {
namespace {

// Compares systemErrorText with the system's message, read at run time so the checks hold in
// whatever language it comes, and with fixed texts where a code has none.
boost::system::error_code systemError(int code) { return {code, boost::system::system_category()}; }

TEST(SystemErrorTest, TheSystemsWordsFirst) {
  const std::string denied = win::systemMessage(ERROR_ACCESS_DENIED);
  ASSERT_FALSE(denied.empty());
  EXPECT_EQ(systemErrorText(systemError(ERROR_ACCESS_DENIED)), denied);
  EXPECT_EQ(denied.find('\n'), std::string::npos);
}

TEST(SystemErrorTest, AHeldAddressIsNamedWhateverTheSystemKnows) {
  const std::string system = win::systemMessage(WSAEADDRINUSE);
  const std::string text = systemErrorText(boost::asio::error::address_in_use);
  // Whether the system has words for this code may vary, so both outcomes pass.
  EXPECT_EQ(text, system.empty() ? "地址已被占用（10048）" : system);
  // Leaving out the first letter catches both "Unknown" and "unknown".
  EXPECT_EQ(text.find("nknown"), std::string::npos) << text;
}

TEST(SystemErrorTest, OtherErrorsKeepTheirOwnMessage) {
  EXPECT_EQ(systemErrorText(systemError(0x7ffffff0)), "系统错误 2147483632");
  // eof belongs to one of Asio's own categories, not the system's.
  const boost::system::error_code eof = boost::asio::error::eof;
  EXPECT_EQ(systemErrorText(eof), eof.message());
}

}  // namespace
}  // namespace pw
