#ifndef PW_PLATFORM_WINHTTP_TRUST_WIN32_H_
#define PW_PLATFORM_WINHTTP_TRUST_WIN32_H_

#include <optional>
#include <string>
#include <vector>

// Trust in a set of certificate authorities alone, for a WinHTTP client
// whose TrustRoots are not the system's store. WinHTTP is told to accept an
// unknown authority, host name and dates (configureSecurity()); each
// server's chain is then checked here to end at one of these authorities,
// with the system's host name and date rules, before anything of the
// response is read. Internal to the WinHTTP client.
namespace pw::win {

class ChosenRoots {
 public:
  // The authorities' certificates, DER each.
  explicit ChosenRoots(const std::vector<std::string>& certificates);
  ~ChosenRoots();
  ChosenRoots(const ChosenRoots&) = delete;
  ChosenRoots& operator=(const ChosenRoots&) = delete;

  // Why none could be used, or "".
  const std::string& loadError() const { return loadError_; }

  // Lets the request handle `request` through WinHTTP's own certificate
  // checks, which refusal() then makes.
  static void configureSecurity(void* request);

  // Why the certificate of the server that the request handle `request`
  // talks to is refused, or nothing when its chain ends at one of these
  // authorities and fits `host`.
  std::optional<std::string> refusal(void* request, const std::string& host) const;

 private:
  void* store_ = nullptr;  // HCERTSTORE
  std::string loadError_;
};

}  // namespace pw::win

#endif  // PW_PLATFORM_WINHTTP_TRUST_WIN32_H_
