#ifndef PW_TESTS_SERVER_HANDLER_FIXTURE_H_
#define PW_TESTS_SERVER_HANDLER_FIXTURE_H_

// A Shim on a temporary cache root in front of a fake upstream, with the
// service's route table, for calling handlers directly (no sockets between
// the test and the handler).

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/strings.h"
#include "cache/shim.h"
#include "server/http_types.h"
#include "server/routes.h"
#include "support/fake_upstream.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

namespace pw::test {

// A request as the server hands it over: the target's path percent-decoded,
// its query kept raw.
inline Request makeRequest(std::string method, std::string_view target, std::string host = "localhost:58770") {
  Request r;
  r.method = std::move(method);
  r.target = std::string(target);
  r.host = std::move(host);
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  r.path = percentDecode(rawPath).value_or(std::string(rawPath));
  return r;
}

// The bytes a response carries, whichever way it holds them.
inline std::string bodyOf(const Response& w) { return w.sharedBody ? *w.sharedBody : w.body; }

class HandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override { makeShim(up.url() + "/wps"); }

  // A new Shim (and route table) over the same cache root; the ready gate is
  // opened unless `openGate` is false.
  void makeShim(const std::string& upstream, ShimTimings timings = ShimTimings(), bool openGate = true) {
    handler = nullptr;
    shim.reset();
    shim = std::make_unique<Shim>(upstream, root.path(), &log, timings);
    if (openGate) shim->syncControl().openReady();
    handler = makeHandler(*shim);
  }

  Response call(const Request& r) {
    Response w;
    handler(r, w);
    return w;
  }
  Response call(std::string method, std::string_view target) { return call(makeRequest(std::move(method), target)); }

  std::string activeDir() const { return shim->active().second; }

  // How many requests share the in-flight fetch of `p` (0 when none).
  long flightSharers(const std::string& p) { return shim->flights().sharers(activeDir() + "|" + p); }

  TempDir root;
  FakeUpstream up;
  RecordingLogger log;
  std::unique_ptr<Shim> shim;
  Handler handler;
};

}  // namespace pw::test

#endif  // PW_TESTS_SERVER_HANDLER_FIXTURE_H_
