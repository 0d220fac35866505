// The request checks of /__sync and the documents it answers with, as pure
// functions: no Shim, no network.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "cache/sync_outcome.h"
#include "server/sync_handler.h"

namespace pw {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Request syncRequest(std::string host, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = "POST";
  r.target = "/__sync";
  r.path = "/__sync";
  r.host = std::move(host);
  for (auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

TEST(SyncRequestCheck, HostTable) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost:58770", true},
      {"127.0.0.1:58770", true},
      {"[::1]:58770", true},
      {"LOCALHOST", true},
      {"LocalHost:1", true},
      {"127.0.0.1", true},
      {"[::1]", true},
      {"::1", true},          // no port: "too many colons", so the whole text is the host
      {"localhost:", true},   // an empty port still splits
      {"192.168.1.5:58770", false},
      {"localhost.example.com:58770", false},
      {"localhostx", false},
      {"127.0.0.2:58770", false},
      {"0.0.0.0:58770", false},
      {"[::1]x:58770", false},  // malformed: the whole text is the host
      {"[[::1]]:1", false},     // "unexpected '['": whole text, brackets trimmed, port left
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLoopbackHostport(c.host), c.loopback) << c.host;
  }
}

TEST(SyncRequestCheck, LoopbackHostNames) {
  EXPECT_TRUE(isLoopbackHost("[[::1]]"));
  EXPECT_TRUE(isLoopbackHost("LOCALHOST"));
  EXPECT_FALSE(isLoopbackHost("[]"));
  EXPECT_FALSE(isLoopbackHost("127.1"));
  EXPECT_FALSE(isLoopbackHost("::ffff:127.0.0.1"));
}

TEST(SyncRequestCheck, OriginTable) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"", true},
      {"http://localhost", true},
      {"http://localhost:58770", true},
      {"https://127.0.0.1", true},
      {"https://127.0.0.1:8443", true},
      {"http://[::1]", true},
      {"http://[::1]:58770", true},
      {"HTTP://LOCALHOST", true},  // schemes and host names compare in lower case
      {"http://localhost:", true},
      {"http://localhost/path?q#frag", true},
      {"http://user:pass@localhost", true},
      {"null", false},
      {"NULL", false},
      {"Null", false},
      {"file://localhost", false},
      {"file:///C:/x.html", false},
      {"ws://localhost", false},
      {"http://127.0.0.2", false},
      {"http://localhost.evil.example", false},
      {"http://evil.example/?localhost", false},
      {"http://evil.example#@localhost", false},
      {"http://localhost:abc", false},       // not a numeric port: no parse
      {"http://localhost/%zz", false},       // bad escape in the path
      {"http://localhost#%zz", false},       // bad escape in the fragment
      {"http://a b@localhost", false},       // bad userinfo
      {"http://local%68ost", false},         // escapes in a host only for non-ASCII bytes
      {"http://[::1%25lo]", false},          // a zone makes it another host
      {"http://localhost\x7f", false},       // control byte
      {"http:localhost", false},             // no authority
      {"http:/localhost", false},
      {"localhost", false},                  // no scheme
      {"://localhost", false},
      {"1http://localhost", false},
      {"http://[::1", false},                // missing "]"
      {"http://::1", false},                 // host ":" after the port is split off
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAllowedOrigin(c.origin), c.allowed) << c.origin;
  }
}

TEST(SyncRequestCheck, FirstFailingTestDecides) {
  struct Case {
    const char* name;
    Request r;
    const char* reason;  // "" when accepted
  };
  const Case cases[] = {
      {"accepted", syncRequest("localhost:58770", {{"X-QuillFen-Shim", "1"}}), ""},
      {"header name in other case", syncRequest("localhost:58770", {{"x-quillfen-shim", "1"}}), ""},
      {"loopback origin", syncRequest("127.0.0.1:58770", {{"X-QuillFen-Shim", "1"}, {"Origin", "http://localhost:58770"}}),
       ""},
      {"empty origin", syncRequest("127.0.0.1:58770", {{"X-QuillFen-Shim", "1"}, {"Origin", ""}}), ""},
      {"no header", syncRequest("localhost:58770", {}), "缺少本地更新校验头"},
      {"header true", syncRequest("localhost:58770", {{"X-QuillFen-Shim", "true"}}), "缺少本地更新校验头"},
      {"header with a space", syncRequest("localhost:58770", {{"X-QuillFen-Shim", " 1"}}), "缺少本地更新校验头"},
      {"first value counts", syncRequest("localhost:58770", {{"X-QuillFen-Shim", "0"}, {"X-QuillFen-Shim", "1"}}),
       "缺少本地更新校验头"},
      {"header before host", syncRequest("192.168.1.5:58770", {}), "缺少本地更新校验头"},
      {"foreign host", syncRequest("192.168.1.5:58770", {{"X-QuillFen-Shim", "1"}}), "非本机请求"},
      {"host before origin", syncRequest("evil.example", {{"X-QuillFen-Shim", "1"}, {"Origin", "null"}}), "非本机请求"},
      {"null origin", syncRequest("localhost", {{"X-QuillFen-Shim", "1"}, {"Origin", "null"}}), "请求来源不合法"},
      {"foreign origin", syncRequest("localhost", {{"X-QuillFen-Shim", "1"}, {"Origin", "https://evil.example"}}),
       "请求来源不合法"},
      {"unparsable origin", syncRequest("localhost", {{"X-QuillFen-Shim", "1"}, {"Origin", "http://[::1"}}),
       "请求来源不合法"},
  };
  for (const Case& c : cases) {
    Error err = checkSyncRequest(c.r);
    EXPECT_EQ(err ? err.text() : "", c.reason) << c.name;
  }
}

TEST(SyncRequestForce, QueryTable) {
  struct Case {
    const char* rawQuery;
    bool force;
  };
  const Case cases[] = {
      {"force=1", true},
      {"force=true", true},
      {"force=TRUE", true},
      {"force=%20TRUE%20", true},
      {"force=+1+", true},         // "+" is a space in a query value
      {"force=%09true%0A", true},
      {"force=%C2%A01", true},     // U+00A0 counts as white space
      {"force=%E3%80%80true", true},  // U+3000 too
      {"force=1&force=0", true},   // the first value counts
      {"x=0&force=1", true},
      {"force=yes", false},
      {"force=0", false},
      {"force", false},
      {"force=", false},
      {"", false},
      {"force=0&force=1", false},
      {"force=1x", false},
      {"Force=1", false},          // parameter names are case-sensitive
      {"force=%ZZ&force=1", true},  // a malformed pair is skipped
  };
  for (const Case& c : cases) {
    Request r;
    r.rawQuery = c.rawQuery;
    EXPECT_EQ(forceRequested(r), c.force) << c.rawQuery;
  }
}

TEST(SyncErrorMappingTest, FirstMatchingRowWins) {
  ScopedContext live = withCancel(Context::background());
  ScopedContext ended = withCancel(Context::background());
  ended.cancel();
  Error upstream = errorf("%w: 拉取 version.json：%v", errUpstream, newError("connection refused"));

  struct Case {
    const char* name;
    Error err;
    const Context* ctx;
    const char* status;
    int code;
    nanoseconds retry;
  };
  const Case cases[] = {
      {"busy", errSyncBusy, &live.ctx(), "busy", 409, seconds(2)},
      {"busy wrapped", errorf("外层：%w", errSyncBusy), &live.ctx(), "busy", 409, seconds(2)},
      {"cooldown", cooldownError(milliseconds(2300)), &live.ctx(), "cooldown", 429, milliseconds(2300)},
      {"cooldown wrapped", errorf("x %w", cooldownError(nanoseconds(1))), &live.ctx(), "cooldown", 429, nanoseconds(1)},
      {"upstream", upstream, &live.ctx(), "upstream_failed", 502, nanoseconds(0)},
      {"local", newError("磁盘已满"), &live.ctx(), "internal_error", 500, nanoseconds(0)},
      {"ended context beats upstream", upstream, &ended.ctx(), "timeout", 504, nanoseconds(0)},
      {"ended context beats busy", errSyncBusy, &ended.ctx(), "timeout", 504, nanoseconds(0)},
  };
  for (const Case& c : cases) {
    SyncErrorMapping m = syncErrorResponse(c.err, *c.ctx);
    EXPECT_EQ(m.status, c.status) << c.name;
    EXPECT_EQ(m.code, c.code) << c.name;
    EXPECT_EQ(m.retry, c.retry) << c.name;
  }
}

TEST(SyncErrorMappingTest, DeadlinePassedIsTimeout) {
  ScopedContext expired = withTimeout(Context::background(), nanoseconds(1));
  expired.ctx().wait();
  EXPECT_EQ(syncErrorResponse(newError("x"), expired).status, "timeout");
}

TEST(SyncAnswerTest, FailureDocuments) {
  ScopedContext live = withCancel(Context::background());
  ScopedContext ended = withCancel(Context::background());
  ended.cancel();
  Error upstream = errorf("%w: version.json 状态 %d", errUpstream, 500);

  struct Case {
    const char* name;
    Error err;
    const Context* ctx;
    bool force;
    int code;
    const char* retryAfter;
    const char* json;
  };
  const Case cases[] = {
      {"busy", errSyncBusy, &live.ctx(), false, 409, "2",
       R"({"ok":false,"status":"busy","force":false,"duration_ms":0,"retry_after_ms":2000,"message":"同步进行中"})"},
      {"busy forced", errSyncBusy, &live.ctx(), true, 409, "2",
       R"({"ok":false,"status":"busy","force":true,"duration_ms":0,"retry_after_ms":2000,"message":"同步进行中"})"},
      {"cooldown 2.3 s", cooldownError(milliseconds(2300)), &live.ctx(), false, 429, "3",
       R"({"ok":false,"status":"cooldown","force":false,"duration_ms":0,"retry_after_ms":2300,"message":"操作过于频繁，请 2 秒后重试"})"},
      {"cooldown 1 ns", cooldownError(nanoseconds(1)), &live.ctx(), true, 429, "1",
       R"({"ok":false,"status":"cooldown","force":true,"duration_ms":0,"message":"操作过于频繁，请 0 秒后重试"})"},
      {"cooldown whole seconds", cooldownError(seconds(15)), &live.ctx(), true, 429, "15",
       R"({"ok":false,"status":"cooldown","force":true,"duration_ms":0,"retry_after_ms":15000,"message":"操作过于频繁，请 15 秒后重试"})"},
      {"cooldown 1.0000000001 s", cooldownError(nanoseconds(1000000001)), &live.ctx(), false, 429, "2",
       R"({"ok":false,"status":"cooldown","force":false,"duration_ms":0,"retry_after_ms":1000,"message":"操作过于频繁，请 1 秒后重试"})"},
      {"upstream", upstream, &live.ctx(), false, 502, "",
       R"({"ok":false,"status":"upstream_failed","force":false,"duration_ms":0,"message":"上游不可用: version.json 状态 500"})"},
      {"timeout", upstream, &ended.ctx(), true, 504, "",
       R"({"ok":false,"status":"timeout","force":true,"duration_ms":0,"message":"上游不可用: version.json 状态 500"})"},
      {"internal", newError("写 current.txt 失败 <&>"), &live.ctx(), false, 500, "",
       R"({"ok":false,"status":"internal_error","force":false,"duration_ms":0,"message":"写 current.txt 失败 \u003c\u0026\u003e"})"},
  };
  for (const Case& c : cases) {
    SyncAnswer a = syncFailureAnswer(c.err, *c.ctx, c.force);
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.retryAfter, c.retryAfter) << c.name;
    EXPECT_EQ(syncResponseJson(a.body), c.json) << c.name;
  }
}

TEST(SyncAnswerTest, SuccessDocuments) {
  struct Case {
    const char* name;
    SyncResult result;
    const char* json;
  };
  const Case cases[] = {
      {"up to date", {SyncStatus::upToDate, "1.0.0", "1.0.0", false, 0, nanoseconds(1999999)},
       R"({"ok":true,"status":"up_to_date","from_version":"1.0.0","version":"1.0.0","force":false,"duration_ms":1,"message":"已是最新版本"})"},
      {"first version", {SyncStatus::updated, "", "2.0.0", false, 12, milliseconds(345)},
       R"({"ok":true,"status":"updated","version":"2.0.0","force":false,"files":12,"duration_ms":345,"message":"已更新到 2.0.0"})"},
      {"updated from another", {SyncStatus::updated, "1.0.0", "2.0.0", true, 3, nanoseconds(0)},
       R"({"ok":true,"status":"updated","from_version":"1.0.0","version":"2.0.0","force":true,"files":3,"duration_ms":0,"message":"已更新到 2.0.0"})"},
      {"re-downloaded", {SyncStatus::reDownloaded, "1.0.0", "1.0.0", true, 5, seconds(61)},
       R"({"ok":true,"status":"re_downloaded","from_version":"1.0.0","version":"1.0.0","force":true,"files":5,"duration_ms":61000,"message":"已重新下载 1.0.0"})"},
      {"re-downloaded, nothing listed", {SyncStatus::reDownloaded, "1.0.0", "1.0.0", true, 0, nanoseconds(999999)},
       R"({"ok":true,"status":"re_downloaded","from_version":"1.0.0","version":"1.0.0","force":true,"duration_ms":0,"message":"已重新下载 1.0.0"})"},
      {"a staged release not yet taken",
       {SyncStatus::upToDate, "1.0.0", "1.0.0", false, 0, milliseconds(7), 0, 0, "新版本 1.1.0 正在分批发布（10%），本机尚未轮到"},
       R"({"ok":true,"status":"up_to_date","from_version":"1.0.0","version":"1.0.0","force":false,"duration_ms":7,"message":"新版本 1.1.0 正在分批发布（10%），本机尚未轮到"})"},
  };
  for (const Case& c : cases) {
    SyncAnswer a = syncSuccessAnswer(c.result);
    EXPECT_EQ(a.code, 200) << c.name;
    EXPECT_EQ(a.retryAfter, "") << c.name;
    EXPECT_EQ(syncResponseJson(a.body), c.json) << c.name;
  }
}

TEST(SyncAnswerTest, RefusalBeforeAnyCheck) {
  Response w;
  w.headers.set("Allow", "POST");
  writeSyncError(w, 405, "method_not_allowed", "只支持 POST");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.headers.get("Allow"), "POST");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body, R"({"ok":false,"status":"method_not_allowed","force":false,"duration_ms":0,"message":"只支持 POST"})"
                    "\n");
}

}  // namespace
}  // namespace pw
