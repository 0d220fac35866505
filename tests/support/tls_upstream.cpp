#include "support/tls_upstream.h"

#include <boost/json.hpp>
#include <thread>

namespace pw::test {

TlsUpstream::TlsUpstream() {
  const std::string script = hostPath(std::string(PW_SOURCE_DIR) + "/tests/support/tls_upstream.py");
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
  writeAll(dir_.sub("stop"), "");
  // Where it cannot be waited for (Wine), it ends with this process.
  program_->wait(std::chrono::seconds(10));
}

std::string TlsUpstream::url(const std::string& certificate) const {
  return "https://127.0.0.1:" + std::to_string(ports_.at(certificate));
}

void TlsUpstream::put(const std::string& path, const std::string& data) const { writeAll(dir_.sub("www/" + path), data); }

}  // namespace pw::test
