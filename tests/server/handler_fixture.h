#ifndef PW_TESTS_SERVER_HANDLER_FIXTURE_H_
#define PW_TESTS_SERVER_HANDLER_FIXTURE_H_

// A Shim on a temporary cache root in front of a fake upstream, with the
// service's route table, for calling handlers directly (no sockets between
// the test and the handler). Handlers run on an I/O thread as the server
// runs them, their tasks included.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/blocking_pool.h"
#include "base/logger.h"
#include "base/strings.h"
#include "cache/shim.h"
#include "platform/sendable_file.h"
#include "server/http_server.h"
#include "server/http_types.h"
#include "server/io_threads.h"
#include "server/routes.h"
#include "support/fake_upstream.h"
#include "support/recording_logger.h"
#include "support/shim_access.h"
#include "support/temp_dir.h"

namespace pw::test {

// A request as the server hands it over, its target read by the server's
// own parser: the path percent-decoded, the query kept raw. A target that
// the server would refuse keeps itself as the path (tests of the router set
// such paths themselves).
inline Request makeRequest(std::string method, std::string_view target, std::string host = "localhost:58770") {
  Request r;
  r.method = std::move(method);
  r.target = std::string(target);
  if (!parseTarget(r)) r.path = r.target;
  r.host = std::move(host);
  return r;
}

// The bytes a response carries, whichever way it holds them.
inline std::string bodyOf(const Response& w) {
  if (w.fileBody) {
    std::string bytes(w.fileBody->size(), '\0');
    auto [n, err] = w.fileBody->readAt(0, bytes.data(), bytes.size());
    EXPECT_FALSE(err) << err.text();
    bytes.resize(n);
    return bytes;
  }
  return w.sharedBody ? *w.sharedBody : w.body;
}

class HandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override { makeShim(up.url() + "/wps"); }

  // A new Shim (and route table) over the same cache root; the ready gate is
  // opened unless `openGate` is false.
  // File work runs on `pool` when one is given (it must outlive the Shim),
  // else on the fixture's, which outlives every Shim made here as the
  // serve command's outlives its Shim.
  void makeShim(const std::string& upstream, ShimTimings timings = ShimTimings(), bool openGate = true,
                BlockingPool* pool = nullptr) {
    handler = Handler();
    shim.reset();
    shim = std::make_unique<Shim>(upstream, root.path(), &log, timings, pool ? pool : &blocking);
    if (openGate) ShimTestAccess::openReady(*shim);
    handler = makeHandler(*shim);
  }

  // Answers `r` through `h` on the I/O thread and waits (bounded) for the
  // response. Safe to call from several threads at once.
  Response run(const Handler& h, const Request& r) {
    Response w;
    auto done = boost::asio::co_spawn(
        io.at(0),
        [&]() -> boost::asio::awaitable<void> {
          Handler::Later later = h(r, w);
          if (later) {
            co_await std::move(*later);
          }
        },
        boost::asio::use_future);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << r.method << " " << r.target;
    done.get();
    return w;
  }
  Response call(const Request& r) { return run(handler, r); }
  Response call(std::string method, std::string_view target) { return call(makeRequest(std::move(method), target)); }

  std::string activeDir() const { return shim->active().second; }

  // How many requests share the in-flight fetch of `p` (0 when none).
  long flightSharers(const std::string& p) { return ShimTestAccess::sharers(*shim, p); }

  // Declared first: its threads end last, after the Shim.
  IoThreads io{1};
  TempDir root;
  FakeUpstream up;
  RecordingLogger log;
  BlockingPool blocking{2};
  std::unique_ptr<Shim> shim;
  Handler handler;

  // The Shim goes while the pool its work runs on is still there.
  void TearDown() override {
    handler = Handler();
    shim.reset();
  }
};

}  // namespace pw::test

#endif  // PW_TESTS_SERVER_HANDLER_FIXTURE_H_
