// The asynchronous side of the HTTP client: start() returns at once, `done`
// runs once on a thread of the client's own, one client thread carries many
// exchanges, and cancellation, deadlines and the destructor end exchanges
// one by one.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/http_client.h"
#include "support/fake_upstream.h"

namespace pw {
namespace {

using test::FakeResponse;
using test::FakeUpstream;
using namespace std::chrono_literals;

const HttpHeaders kHeaders = {{"User-Agent", "quillfen-pagewick/test"}};

// Collects the responses of many exchanges, each under its index.
class Responses {
 public:
  HttpClient::Done slot(size_t i) {
    return [this, i](HttpResponse r) {
      std::lock_guard lock(mu_);
      byIndex_[i].push_back(std::move(r));
      threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
    };
  }
  // Waits until `n` responses have arrived; false after a generous timeout.
  bool waitFor(size_t n, std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return threads_.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }
  // The one response of exchange `i` (a second one is a fault).
  HttpResponse at(size_t i) {
    std::lock_guard lock(mu_);
    EXPECT_EQ(byIndex_[i].size(), 1u) << i;
    return byIndex_[i].empty() ? HttpResponse{} : byIndex_[i].front();
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<size_t, std::vector<HttpResponse>> byIndex_;
  std::vector<std::thread::id> threads_;
};

// Threads of this process, where the system tells (-1 elsewhere). On
// Windows WinHTTP's own threads carry the exchanges; none are the client's.
int threadCount() {
#ifdef _WIN32
  return -1;
#endif
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return ec || n == 0 ? -1 : n;
}

class HttpClientAsyncConcurrencyTest : public ::testing::Test {
 protected:
  FakeUpstream up;
  std::unique_ptr<HttpClient> client = newHttpClient(HttpClientOptions{.timeout = 60s});
  Responses responses;
};

TEST_F(HttpClientAsyncConcurrencyTest, ManyExchangesAtOnceRunOnOneThreadOfTheClient) {
  constexpr size_t kExchanges = 200;
  auto held = std::make_shared<Gate>();
  up.route("/held", FakeResponse{.body = "late", .hold = held});
  const int before = threadCount();
  for (size_t i = 0; i < kExchanges; ++i) client->start(Context(), up.url() + "/held", kHeaders, 100, responses.slot(i));
  ASSERT_TRUE(up.waitForRequests("/held", kExchanges, 30s));
  EXPECT_EQ(responses.count(), 0u);
  if (before > 0) {
    // The fake server has one thread per connection; the client one for all.
    EXPECT_EQ(threadCount() - before - static_cast<int>(up.connections()), 1);
  }
  held->open();
  ASSERT_TRUE(responses.waitFor(kExchanges));
  for (size_t i = 0; i < kExchanges; ++i) {
    HttpResponse r = responses.at(i);
    EXPECT_FALSE(r.err) << i << ": " << r.err.text();
    EXPECT_EQ(r.body, "late") << i;
  }
  for (std::thread::id t : responses.threads()) EXPECT_NE(t, std::this_thread::get_id());
}

TEST_F(HttpClientAsyncConcurrencyTest, DoneNeverRunsInsideStart) {
  // Even an exchange that ends before any request (a URL that does not
  // parse, a context that has ended) reports from the client's thread.
  ScopedContext ended = withCancel(Context());
  ended.cancel();
  client->start(Context(), "http://127.0.0.1:1/%zz", kHeaders, 100, responses.slot(0));
  client->start(ended, up.url() + "/x", kHeaders, 100, responses.slot(1));
  ASSERT_TRUE(responses.waitFor(2));
  EXPECT_EQ(responses.at(0).err.text(), R"(parse "http://127.0.0.1:1/%zz": invalid URL escape "%zz")");
  EXPECT_TRUE(responses.at(1).err.is(errCanceled));
  for (std::thread::id t : responses.threads()) EXPECT_NE(t, std::this_thread::get_id());
}

TEST_F(HttpClientAsyncConcurrencyTest, CancellingOneExchangeLeavesTheOthers) {
  auto held = std::make_shared<Gate>();
  up.route("/held", FakeResponse{.body = "late", .hold = held});
  ScopedContext cancelled = withCancel(Context());
  client->start(Context(), up.url() + "/held", kHeaders, 100, responses.slot(0));
  client->start(cancelled, up.url() + "/held", kHeaders, 100, responses.slot(1));
  client->start(Context(), up.url() + "/held", kHeaders, 100, responses.slot(2));
  ASSERT_TRUE(up.waitForRequests("/held", 3));
  cancelled.cancel();
  ASSERT_TRUE(responses.waitFor(1, 10s));
  EXPECT_EQ(responses.count(), 1u);
  EXPECT_EQ(responses.at(1).err.text(), "Get \"" + up.url() + "/held\": context canceled");
  held->open();
  ASSERT_TRUE(responses.waitFor(3));
  for (size_t i : {0u, 2u}) {
    EXPECT_FALSE(responses.at(i).err) << responses.at(i).err.text();
    EXPECT_EQ(responses.at(i).body, "late");
  }
}

TEST_F(HttpClientAsyncConcurrencyTest, ACallersDeadlineEndsTheExchangeWithoutAnyThreadEndingTheContext) {
  // Whatever thread ends contexts when their deadlines pass is kept busy
  // here, so that only the client itself can end the exchange on time.
  auto release = std::make_shared<Gate>();
  auto busy = std::make_shared<Gate>();
  ScopedContext blocker = withTimeout(Context(), 100ms);
  const std::thread::id self = std::this_thread::get_id();
  DoneCallback hold = blocker.ctx().onDone([release, busy, self] {
    if (std::this_thread::get_id() == self) return;  // ended before it was registered
    busy->open();
    release->wait();
  });
  auto never = std::make_shared<Gate>();
  up.route("/held", FakeResponse{.body = "late", .hold = never});
  ScopedContext ctx = withTimeout(Context(), 400ms);
  const auto start = Clock::now();
  client->start(ctx, up.url() + "/held", kHeaders, 100, responses.slot(0));
  const bool ended = responses.waitFor(1, 10s);
  const auto took = Clock::now() - start;
  release->open();
  ASSERT_TRUE(ended);
  HttpResponse r = responses.at(0);
  EXPECT_TRUE(r.err.is(errDeadlineExceeded)) << r.err.text();
  EXPECT_EQ(r.err.text(), "Get \"" + up.url() + "/held\": context deadline exceeded（超过时限）");
  EXPECT_GE(took, 390ms);
  EXPECT_LT(took, 5s);
}

TEST_F(HttpClientAsyncConcurrencyTest, DestroyingTheClientEndsEveryExchangeStillRunning) {
  constexpr size_t kExchanges = 5;
  auto never = std::make_shared<Gate>();
  up.route("/held", FakeResponse{.body = "late", .hold = never});
  up.route("/body", FakeResponse{.body = std::string(1000, 'b'), .pauseAt = 100, .resume = never});
  for (size_t i = 0; i < kExchanges; ++i) {
    client->start(Context(), up.url() + (i % 2 ? "/body" : "/held"), kHeaders, 10000, responses.slot(i));
  }
  ASSERT_TRUE(up.waitForRequests("/held", 3));
  ASSERT_TRUE(up.waitForRequests("/body", 2));
  client.reset();
  EXPECT_EQ(responses.count(), kExchanges);  // all of them by the time it returns
  for (size_t i = 0; i < kExchanges; ++i) {
    HttpResponse r = responses.at(i);
    EXPECT_TRUE(r.err.is(errCanceled)) << i << ": " << r.err.text();
    EXPECT_EQ(r.body, "") << i;
  }
}

}  // namespace
}  // namespace pw
