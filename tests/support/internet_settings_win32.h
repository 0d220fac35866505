#ifndef PW_TESTS_SUPPORT_INTERNET_SETTINGS_WIN32_H_
#define PW_TESTS_SUPPORT_INTERNET_SETTINGS_WIN32_H_

// The current user's Internet settings (the proxy part of them) for one
// test, written where Windows and Wine keep them (the registry value
// DefaultConnectionSettings under HKCU's Internet Settings\Connections) and
// put back as they were when the object goes, so that later tests see the
// profile unchanged.
//
//   test::InternetSettings settings;
//   ASSERT_EQ(settings.set({.proxy = "127.0.0.1:3128", .bypass = "<local>"}), "");

#include <optional>
#include <string>

namespace pw::test {

struct ProxyOptions {
  bool autoDetect = false;
  std::string scriptUrl{};  // a proxy script's address, "" for none
  std::string proxy{};      // the manual proxy, "" for none
  std::string bypass{};     // its exceptions
};

class InternetSettings {
 public:
  InternetSettings();
  ~InternetSettings();
  InternetSettings(const InternetSettings&) = delete;
  InternetSettings& operator=(const InternetSettings&) = delete;

  // Writes `options` ({} for a direct connection) and checks that WinHTTP
  // reads them back; "" or what went wrong.
  std::string set(const ProxyOptions& options);

 private:
  bool keyCreated_ = false;
  std::optional<std::string> saved_;  // the value as it was; none when absent
  unsigned counter_ = 0;
};

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_INTERNET_SETTINGS_WIN32_H_
