#include "main/status_command.h"

#include <boost/json.hpp>

#include "base/build_info.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "cache/cache_on_disk.h"
#include "cache/layout.h"
#include "main/log_sink.h"
#include "main/serve.h"
#include "platform/http_client.h"
#include "platform/system.h"
#include "platform/tcp_dial.h"

namespace pw {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The service answers at once; a loaded machine may still take a while.
constexpr auto kAskLimit = 5s;
constexpr size_t kStatusBodyLimit = 1 << 20;

std::string text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
int64_t number(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_int64() ? v->get_int64() : 0;
}
bool flag(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}
const json::object* object(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}
// The objects in the array member `key`; other elements are skipped.
std::vector<const json::object*> objects(const json::object& o, std::string_view key) {
  std::vector<const json::object*> out;
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const json::value& item : v->get_array()) {
    if (const json::object* element = item.if_object()) out.push_back(element);
  }
  return out;
}

std::string kindText(std::string_view kind) {
  if (kind == "startup") return "启动时的校验";
  if (kind == "requested") return "请求的校验";
  if (kind == "forced") return "强制重新下载";
  if (kind == "periodic") return "定期校验";
  return std::string(kind);
}

std::string resultText(std::string_view result) {
  if (result == "updated") return "已更新";
  if (result == "re_downloaded") return "已重新下载";
  if (result == "up_to_date") return "已是最新版本";
  if (result == "failed") return "失败";
  return std::string(result);
}

std::string uptimeText(int64_t seconds) {
  if (seconds >= 3600) return format("%d 时 %d 分 %d 秒", seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (seconds >= 60) return format("%d 分 %d 秒", seconds / 60, seconds % 60);
  return format("%d 秒", seconds);
}

std::string versionsText(const json::object& check) {
  const std::string from = text(check, "from_version");
  const std::string to = text(check, "version");
  if (to.empty()) return "";
  if (from == to) return format("，版本 %s", to);
  return format("，%s → %s", from.empty() ? "live" : from, to);
}

std::string checkText(const json::object& check) {
  std::string out = format("%s，%s 开始，用时 %d 毫秒：%s%s", kindText(text(check, "kind")), text(check, "started"),
                           number(check, "duration_ms"), resultText(text(check, "result")), versionsText(check));
  if (!flag(check, "ok")) {
    out += format("（原因 %s）：%s", text(check, "cause"), text(check, "message"));
  } else if (text(check, "result") != "up_to_date") {
    out += format("；下载 %d 个文件，沿用 %d 个，收到 %d 字节", number(check, "files_downloaded"),
                  number(check, "files_reused"), number(check, "bytes_downloaded"));
  }
  return out + "\n";
}

std::string activeText(const json::object* active) {
  if (!active || text(*active, "version").empty()) return "当前版本：无（从 live 目录提供按需取到的文件）\n";
  std::string out = "当前版本：" + text(*active, "version") + "（";
  if (int64_t sequence = number(*active, "sequence")) out += format("发布序号 %d，", sequence);
  out += flag(*active, "complete") ? "完整" : "不完整，下次校验时补齐";
  return out + "）\n";
}

std::string listText(const json::object& o, std::string_view key) {
  std::string out;
  if (const json::value* v = o.if_contains(key); v && v->is_array()) {
    for (const json::value& item : v->get_array()) {
      if (!item.is_string()) continue;
      if (!out.empty()) out += "，";
      out += std::string(item.get_string());
    }
  }
  return out.empty() ? "无" : out;
}

std::string rolloutText(const json::object* rollout) {
  if (!rollout) return "";
  return format("灰度发布：版本 %s %s（分组 %d，比例 %d%%）\n", text(*rollout, "version"),
                flag(*rollout, "taken") ? "已采用" : "尚未采用", number(*rollout, "bucket"),
                number(*rollout, "percentage"));
}

// Where a setting came from: "flag", "default" or "policy WHERE".
std::string sourceText(std::string_view source) {
  if (source == "flag") return "命令行";
  if (source == "default") return "默认";
  if (source.starts_with("policy")) return "策略" + std::string(source.substr(6));
  return std::string(source);
}

std::string settingsText(const json::object& status) {
  std::vector<ShownSetting> settings;
  for (const json::object* s : objects(status, "settings")) {
    settings.push_back({text(*s, "name"), text(*s, "value"), text(*s, "source")});
  }
  return shownSettingsText(settings);
}

std::string routesText(const json::object& status) {
  std::string out;
  for (const json::object* r : objects(status, "proxy_routes")) {
    out += format("代理：访问 %s %s（%s）\n", text(*r, "server"), text(*r, "way"), text(*r, "origin"));
  }
  return out;
}

bool lastCheckFailed(const json::object& status) {
  const json::object* last = object(status, "last_check");
  return last && !flag(*last, "ok");
}

}  // namespace

std::string shownSettingsText(const std::vector<ShownSetting>& settings) {
  std::string out;
  for (const ShownSetting& s : settings) {
    const bool plain = !s.value.empty() && s.value.find_first_of(" \t\"") == std::string::npos;
    out += format("  -%s %s", s.name, plain ? s.value : format("%q", s.value));
    if (std::string source = sourceText(s.source); !source.empty()) out += "（" + source + "）";
    out += "\n";
  }
  return out.empty() ? out : "设置：\n" + out;
}

std::string fromDiskText(const std::string& cacheRoot, int64_t port, bool asJson) {
  const ServedOnDisk served = servedOnDisk(Layout(cacheRoot));
  if (asJson) {
    JsonWriter o;
    o.beginObject();
    o.member("app").string(kAppName);
    o.member("running").boolean(false);
    o.member("port").integer(port);
    o.member("cache_dir").string(cacheRoot);
    o.member("recorded").string(served.recorded);
    o.member("active").beginObject();
    o.member("version").string(served.version);
    o.member("sequence").integer(static_cast<int64_t>(served.sequence));
    o.member("complete").boolean(served.complete);
    o.member("dir").string(served.dir);
    o.endObject();
    o.endObject();
    return o.str() + "\n";
  }
  std::string out = format("没有 %s 在 127.0.0.1:%d 或 [::1]:%d 应答\n", kAppName, port, port);
  out += format("缓存目录：%s\n", cacheRoot);
  if (served.version.empty()) {
    out += "启动后将提供：live 目录（没有完整的版本）";
    if (!served.recorded.empty()) out += format("；current.txt 记的版本 %s 不完整", served.recorded);
    return out + "\n";
  }
  out += format("启动后将提供：版本 %s（", served.version);
  if (served.sequence) out += format("发布序号 %d，", served.sequence);
  return out + "完整）\n";
}

std::pair<std::string, Error> statusText(std::string_view body) {
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  const json::object* status = ec ? nullptr : value.if_object();
  if (!status || text(*status, "app") != kAppName) return {"", newError("状态文档无法解析")};
  std::string out = format("%s %s 在端口 %d 运行，已运行 %s\n", kAppName, text(*status, "build"),
                           number(*status, "port"), uptimeText(number(*status, "uptime_s")));
  out += format("程序：%s\n", text(*status, "program"));
  out += format("缓存目录：%s\n", text(*status, "cache_dir"));
  out += format("上游：%s\n", text(*status, "upstream"));
  out += format("加载项：%s，渠道 %s，受信任的密钥：%s\n", text(*status, "addin"), text(*status, "channel"),
                listText(*status, "trusted_keys"));
  out += activeText(object(*status, "active"));
  const json::object* last = object(*status, "last_check");
  out += last ? "上次校验：" + checkText(*last) : std::string("上次校验：还没有\n");
  // A failure is kept only while no success followed it: usually the last
  // check itself, which is shown already.
  const json::object* failure = object(*status, "last_failure");
  if (failure && (!last || text(*failure, "started") != text(*last, "started"))) {
    out += "上次失败：" + checkText(*failure);
  }
  const std::string next = text(*status, "next_check");
  out += format("下次定期校验：%s\n", next.empty() ? std::string("未安排") : next);
  out += rolloutText(object(*status, "rollout"));
  out += routesText(*status);
  out += format("正在校验：%s\n", flag(*status, "syncing") ? "是" : "否");
  out += settingsText(*status);
  return {out, Error()};
}

std::string statusSetting(std::string_view body, std::string_view name) {
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec || !value.is_object()) return "";
  for (const json::object* s : objects(value.get_object(), "settings")) {
    if (text(*s, "name") == name) return text(*s, "value");
  }
  return "";
}

std::pair<std::string, Error> fetchStatus(int port) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    if (dialTcp(host, port, std::chrono::duration_cast<std::chrono::milliseconds>(kAskLimit))) continue;
    HttpClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAskLimit);
    std::unique_ptr<HttpClient> client = newHttpClient(options);
    const std::string authority = std::string_view(host).find(':') == std::string_view::npos
                                      ? std::string(host)
                                      : "[" + std::string(host) + "]";
    HttpResponse res =
        client->get(Context::background(), format("http://%s:%d/__status", authority, port), {}, kStatusBodyLimit);
    if (res.status == 0) continue;  // nothing answered there after all
    if (res.err || res.status != 200 || statusText(res.body).second) {
      return {"", errorf("端口 %d 上应答的不是本程序的服务（状态 %d）", port, res.status)};
    }
    return {res.body, Error()};
  }
  return {"", Error()};
}

std::pair<int, Error> cmdStatus(const std::vector<std::string>& args) {
  FlagSet flags("status");
  flags.setOutput([](std::string_view t) { sys::writeStderr(t); });
  const int64_t& port = flags.defineInt("port", kDefaultPort, "服务的环回端口");
  const bool& asJson = flags.defineBool("json", false, "输出一个 JSON 文档");
  const std::string& cache = flags.defineString("cache", defaultCacheDir(), "没有服务应答时查看的缓存目录");
  if (Error err = flags.parse(args)) return {1, err};
  if (port < 1 || port > 65535) return {1, errorf("无效端口 %d", port)};

  auto [body, err] = fetchStatus(static_cast<int>(port));
  if (err) return {1, err};
  if (body.empty()) {
    sys::writeStdout(fromDiskText(cache, port, asJson));
    return {kStatusNotRunning, Error()};
  }
  auto [shown, textErr] = statusText(body);
  sys::writeStdout(asJson ? body : shown);
  json::value value = json::parse(body);
  return {lastCheckFailed(value.as_object()) ? kStatusCheckFailed : kStatusOk, Error()};
}

}  // namespace pw
