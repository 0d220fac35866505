/*
 * Builds one text report in memory and writes it out in a single step at the very end. The first
 * question, whether a service answers on the port, decides which cache folder and log the later
 * sections read: those the status document names, or else those of the flags or a plain start.
 * Helpers return the text of the version, proxy and log sections, and what cannot be reached is
 * told in the report instead of ending the command. Only bad flags and a failed write of the
 * report are returned as errors.
 */
#include "main/diagnose_command.h"

#include <algorithm>
#include <ctime>

#include "base/build_info.h"
#include "base/file_modes.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/redact.h"
#include "cache/cache_on_disk.h"
#include "cache/layout.h"
#include "main/log_sink.h"
#include "main/serve.h"
#include "main/settings.h"
#include "main/status_command.h"
#include "platform/fs.h"
#include "platform/policy.h"
#include "platform/proxy_report.h"
#include "platform/sendable_file.h"
#include "platform/system.h"

namespace pw {
namespace {

// The most of a log file read for its last lines: lines are short, and a
// log that grew for months is not read whole.
constexpr uint64_t kLogTailBytes = 4u << 20;

// The last `limit` bytes of the file at `path`, and whether that is all of
// it; "" when it cannot be read.
std::pair<std::string, bool> fileTail(const std::string& path, uint64_t limit) {
  auto [file, err] = SendableFile::open(path);
  // An unreadable file counts as read whole, so lastLogLines still goes on to the older
  // generation.
  if (err) return {"", true};
  // Compared before subtracting, as the unsigned difference would wrap for a short file. A log of
  // 5242880 bytes with a limit of 4194304 is read from offset 1048576.
  const uint64_t from = file->size() > limit ? file->size() - limit : 0;
  std::string bytes(file->size() - from, '\0');
  auto [n, readErr] = file->readAt(from, bytes.data(), bytes.size());
  // Drops the zero bytes a short read leaves at the end, and everything after a failed one.
  bytes.resize(readErr ? 0 : n);
  return {bytes, from == 0};
}

// The whole lines of `text`, the first one dropped when `cut` says it may be
// the end of a longer one.
std::vector<std::string_view> linesOf(std::string_view text, bool cut) {
  // The views point into `text`, so the caller keeps its bytes alive as long as the lines.
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a line feed still counts: "a\nb" and "a\nb\n" both give two lines.
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (cut && !lines.empty()) lines.erase(lines.begin());
  return lines;
}

std::string heading(std::string_view title) { return format("\n== %s ==\n", title); }

std::string versionsText(const std::string& cacheRoot) {
  std::string out;
  for (const VersionOnDisk& v : versionsOnDisk(Layout(cacheRoot))) {
    out += format("版本 %s（%s%s", v.name, v.active ? "current.txt 记的版本，" : "", v.complete ? "完整" : "不完整");
    if (v.sequence) out += format("，发布序号 %d", v.sequence);
    out += v.recorded ? format("，%d 个文件）\n", static_cast<int64_t>(v.files.size())) : "，没有文件记录）\n";
    for (const FileOnDisk& f : v.files) {
      std::string word = fileStateWord(f.state);
      // The max keeps a word longer than eight bytes from being cut by resize.
      word.resize(std::max<size_t>(word.size(), 8), ' ');  // the paths in one column
      out += "  " + word + f.path + "\n";
    }
  }
  return out.empty() ? "（缓存中没有版本）\n" : out;
}

std::string proxyText() {
  std::string out;
  for (const ProxySettingLine& line : proxySettingsAsRead()) {
    out += format("%s：%s\n", line.name, line.value.empty() ? "（未设）" : redactAddressCredentials(line.value));
  }
  return out;
}

std::string localNow() {
  std::time_t now = std::time(nullptr);
  const std::tm* t = std::localtime(&now);
  if (!t) return "";
  // With an empty message logLine gives "YYYY/MM/DD HH:MM:SS" plus a space and a line feed; the
  // first 19 characters are the stamp alone.
  return logLine(t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec, "").substr(0, 19);
}

}  // namespace

std::string lastLogLines(const std::string& path, size_t n) {
  auto [text, whole] = fileTail(path, kLogTailBytes);
  std::vector<std::string_view> lines = linesOf(text, !whole);
  std::string older;
  std::vector<std::string_view> olderLines;
  // When only the tail was read, the lines before it are in this same file, so adding those of the
  // older one would leave a gap in the middle.
  if (lines.size() < n && whole) {
    auto [bytes, olderWhole] = fileTail(path + ".1", kLogTailBytes);
    // `older` is declared outside this block because olderLines points into it until the end, and
    // the views are taken only after the move, which may change where the bytes lie.
    older = std::move(bytes);
    olderLines = linesOf(older, !olderWhole);
  }
  olderLines.insert(olderLines.end(), lines.begin(), lines.end());
  // With n = 500, 450 older lines and 200 newer ones, output starts at index 150: 300 older lines,
  // then all 200 newer ones.
  const size_t from = olderLines.size() > n ? olderLines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < olderLines.size(); ++i) out += std::string(olderLines[i]) + "\n";
  return out;
}

Error cmdDiagnose(const std::vector<std::string>& args) {
  FlagSet flags("diagnose");
  flags.setOutput([](std::string_view t) { sys::writeStderr(t); });
  const std::string& out = flags.defineString("out", "", "报告写到这个文件（UTF-8 文本）");
  const int64_t& port = flags.defineInt("port", kDefaultPort, "服务的环回端口");
  const std::string& cacheFlag = flags.defineString("cache", defaultCacheDir(), "服务没有运行时查看的缓存目录");
  const std::string& logFlag = flags.defineString("log", defaultLogPath(), "服务没有运行时查看的日志");
  if (Error err = flags.parse(args)) return err;
  if (out.empty()) return newError("需要 -out 报告文件");
  // Checked before the port is narrowed to int for fetchStatus.
  if (port < 1 || port > 65535) return errorf("无效端口 %d", port);

  std::string report = format("%s %s 诊断报告，%s 生成\n", kAppName, kBuildVersion, localNow());
  std::string cache = cacheFlag;
  std::string log = logFlag;
  report += heading("服务状态");
  auto [body, fetchErr] = fetchStatus(static_cast<int>(port));
  if (!body.empty()) {
    // The service's own cache and log, whatever this command was told.
    cache = statusSetting(body, "cache");
    log = statusSetting(body, "log");
    report += statusText(body).first;
    report += heading("状态文档（JSON）") + body;
  } else {
    // The failed fetch becomes part of the report, since a stopped service is a case to describe.
    if (fetchErr) report += fetchErr.text() + "\n";
    // What a start without flags would run with, policies included: its
    // cache and log, unless this command was told others.
    std::unique_ptr<PolicySource> policies = systemPolicySource();
    const SettingsRead plain = settingsOfAPlainStart(*policies);
    // A flag still equal to its default counts as not given, so the plain start's value replaces
    // it.
    if (cache == defaultCacheDir()) cache = plain.settings.cache.value;
    if (log == defaultLogPath()) log = plain.settings.logPath.value;
    report += fromDiskText(cache, port, false);
    report += heading("不带参数启动时的设置（默认值和策略）");
    report += shownSettingsText(shownSettings(plain.settings));
    for (const std::string& note : plain.notes) report += note + "\n";
    report += format("服务没有运行：下面看的是缓存 %q 和日志 %q\n", cache, log);
  }
  report += heading("缓存中的版本（每个文件对照版本的记录和发布清单：ok 相符，present 在但无清单可对照，"
                    "changed 已改变，missing 缺失）");
  report += versionsText(cache);
  report += heading("代理设置（按本程序读取的样子）");
  report += proxyText();
  report += heading(format("日志最后 %d 行（%s）", static_cast<int64_t>(kReportLogLines), log));
  report += log.empty() ? "（日志只写到标准错误）\n" : lastLogLines(log, kReportLogLines);

  // Masking runs over the finished text, so it also covers log lines and the status JSON, which
  // were added as they came.
  if (Error err = fs::writeFileAtomic(out, redactUrlCredentials(report), kFileMode)) return err;
  sys::writeStdout(format("已写入诊断报告：%s\n", out));
  return Error();
}

}  // namespace pw
