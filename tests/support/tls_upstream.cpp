#include "support/tls_upstream.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "platform/crypto_der.h"
#include "platform/proxy_system.h"

namespace pw::test {

TlsUpstream::TlsUpstream() {
  const std::string script = hostPath(PW_SOURCE_DIR "/tests/support/tls_upstream.py");
  program_ = std::make_unique<HostProgram>(std::vector<std::string>{"/usr/bin/python3", script, hostPath(dir_.path())});
  if (!program_->started()) {
    whyNot_ = "python3 could not be started";
    return;
  }
  // Making the keys takes a moment; the port list appears whole.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  while ((text = readAll(dir_.sub("ports.json"))).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (text.empty()) {
    whyNot_ = "the HTTPS upstream did not start within 60 s";
    return;
  }
  const boost::json::value ports = boost::json::parse(text);
  for (const auto& [name, port] : ports.as_object()) {
    ports_[std::string(name)] = static_cast<int>(port.as_int64());
  }
}

TlsUpstream::~TlsUpstream() {
  if (!program_->started()) return;
  // The helper's word that it has closed its servers and is ending is the
  // one wait that works under Wine too, where a host program cannot be
  // waited for: the folder, with the stop file in it, must outlive the
  // helper's next look for that file.
  writeAll(dir_.sub("stop"), "");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!exists(dir_.sub("stopped")) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  program_->wait(std::chrono::seconds(10));
}

std::string TlsUpstream::url(const std::string& certificate) const {
  return "https://127.0.0.1:" + std::to_string(port(certificate));
}

namespace {

class AuthorityRoots : public TrustRoots {
 public:
  explicit AuthorityRoots(std::string der) : der_(std::move(der)) {}
  std::optional<std::vector<std::string>> certificates() const override { return std::vector<std::string>{der_}; }

 private:
  const std::string der_;
};

}  // namespace

std::shared_ptr<const TrustRoots> TlsUpstream::roots() const {
  auto [der, err] = crypto::detail::pemBody(readAll(dir_.sub("ca.pem")), "CERTIFICATE");
  EXPECT_FALSE(err) << err.text();
  return std::make_shared<AuthorityRoots>(std::move(der));
}

HttpClientSystem TlsUpstream::system() const { return HttpClientSystem{http_detail::newSystemProxy(), roots()}; }

void TlsUpstream::put(const std::string& path, const std::string& data) const { writeAll(dir_.sub("www/" + path), data); }

}  // namespace pw::test
