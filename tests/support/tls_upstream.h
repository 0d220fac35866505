#ifndef PW_TESTS_SUPPORT_TLS_UPSTREAM_H_
#define PW_TESTS_SUPPORT_TLS_UPSTREAM_H_

// A local HTTPS upstream with certificates made at test time (by
// tls_upstream.py beside this file, with python3 and openssl):
//
//   pw::test::TlsUpstream tls;
//   ASSERT_TRUE(tls.ready()) << tls.whyNot();
//   tls.put("wps/version.json", R"({"version":"1.0.0"})");
//   auto client = newHttpClient({}, tls.system());
//   client->get(ctx, tls.url("good") + "/wps/version.json", ...);
//
// One server per certificate, each serving the same files: "good" (issued
// by the test authority for 127.0.0.1), "wronghost" (issued for another
// name), "expired" and "selfsigned".

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "platform/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pw::test {

class TlsUpstream {
 public:
  TlsUpstream();
  // Stops the servers and waits (bounded) until the helper has ended.
  ~TlsUpstream();
  TlsUpstream(const TlsUpstream&) = delete;
  TlsUpstream& operator=(const TlsUpstream&) = delete;

  bool ready() const { return !ports_.empty(); }
  const std::string& whyNot() const { return whyNot_; }

  // "https://127.0.0.1:<port>" of the server with that certificate.
  std::string url(const std::string& certificate) const;
  int port(const std::string& certificate) const { return ports_.at(certificate); }
  // The test authority, trusted alone.
  std::shared_ptr<const TrustRoots> roots() const;
  // The system's parts for a client that trusts the test authority alone.
  HttpClientSystem system() const;
  // Serves `data` at "/" + `path` on every server.
  void put(const std::string& path, const std::string& data) const;

 private:
  TempDir dir_;
  std::unique_ptr<HostProgram> program_;
  std::map<std::string, int> ports_;
  std::string whyNot_;
};

}  // namespace pw::test

#endif  // PW_TESTS_SUPPORT_TLS_UPSTREAM_H_
