/*
 * Builds the settings the service runs with by laying policy values over the parsed flags, and
 * records for each setting where it came from. readSettings starts from the flags, then hands the
 * policy scopes one by one to takeScope, which looks each name up in the kRules table and lets
 * that row's function check and store the value. A policy beats a flag or default, and among
 * scopes the first to supply an accepted value wins. A rejected value does not stop the start: it
 * leaves the setting as it was and adds a note, which serve writes to its log.
 */
#include "main/settings.h"

#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "cache/layout.h"
#include "platform/proxy_setting.h"

namespace pw {
namespace {

// For kOther the value's own text serves as the name of its kind. The view may point into `value`,
// so it must be used while that lives, as wrongKind does.
std::string_view kindName(const PolicyValue& value) {
  switch (value.kind) {
    case PolicyValue::Kind::kText: return "文本";
    case PolicyValue::Kind::kTextList: return "文本列表";
    case PolicyValue::Kind::kNumber: return "整数";
    case PolicyValue::Kind::kOther: break;
  }
  return value.text;
}

Error wrongKind(std::string_view wanted, const PolicyValue& value) {
  return errorf("须是%s，而这里是%s", wanted, kindName(value));
}

// A policy text: one line of printable characters, as a command line could
// carry it.
Error textOf(const PolicyValue& value, std::string* out) {
  if (value.kind != PolicyValue::Kind::kText) return wrongKind("文本", value);
  // The bytes are read as unsigned so that those of UTF-8 text, 0x80 and up, pass; as signed chars
  // they would be negative and fail the test below 0x20. An empty text passes too and is left to
  // the callers.
  for (unsigned char c : value.text) {
    if (c < 0x20 || c == 0x7f) return newError("含有控制字符（换行、制表符等）");
  }
  *out = value.text;
  return Error();
}

Error takeUpstream(const PolicyValue& value, Settings& settings) {
  std::string text;
  if (Error err = textOf(value, &text)) return err;
  const std::string lower = asciiLower(text);
  const bool web =
      (lower.starts_with("http://") && text.size() > 7) || (lower.starts_with("https://") && text.size() > 8);
  if (!web || text.find(' ') != std::string::npos) {
    return errorf("须是以 http:// 或 https:// 开头、不含空格的地址：%q", text);
  }
  settings.upstream.value = text;
  return Error();
}

Error takePort(const PolicyValue& value, Settings& settings) {
  int64_t port = value.number;
  if (value.kind == PolicyValue::Kind::kText) {
    // Decimal digits only: a leading 0 would be read as octal by the flag.
    const bool digits = !value.text.empty() && value.text.size() <= 5 && value.text[0] != '0' &&
                        value.text.find_first_not_of("0123456789") == std::string::npos;
    // At most five digits reach stoll, so it cannot throw. A malformed text becomes 0 and fails
    // the range check below: "8080" gives 8080, "08080" gives 0, and "65536" is converted but is
    // out of range.
    port = digits ? std::stoll(value.text) : 0;
  } else if (value.kind != PolicyValue::Kind::kNumber) {
    return wrongKind("整数", value);
  }
  if (port < 1 || port > 65535) {
    return errorf("须是 1 到 65535 的整数：%s", value.kind == PolicyValue::Kind::kText ? value.text : format("%d", port));
  }
  settings.port.value = port;
  return Error();
}

// Key files: a list, or one text with "," between them (as the flag).
Error takeTrust(const PolicyValue& value, Settings& settings) {
  std::string joined;
  if (value.kind == PolicyValue::Kind::kTextList) {
    for (const std::string& file : value.texts) {
      // A comma inside a path would split it in two once the list is joined. For example, " a.pub
      // ", "" and "b.pub" become "a.pub,b.pub".
      if (file.find(',') != std::string::npos) return errorf("列表中的路径不能含有逗号：%q", file);
      if (trimSpace(file).empty()) continue;
      if (!joined.empty()) joined += ',';
      joined += trimSpace(file);
    }
  } else if (value.kind != PolicyValue::Kind::kText) {
    return wrongKind("文本列表或逗号分隔的文本", value);
  } else if (Error err = textOf(value, &joined)) {
    return err;
  }
  // An empty list, a blank text or bare commas are refused, so such a policy cannot replace key
  // files given by flag with none.
  if (trimSpace(joined).find_first_not_of(',') == std::string_view::npos) return newError("没有给出公钥文件");
  settings.trust.value = joined;
  return Error();
}

Error takeProxy(const PolicyValue& value, Settings& settings) {
  std::string text;
  if (Error err = textOf(value, &text)) return err;
  // Parsed only as a check; the text itself is stored, and serve parses it again for the HTTP
  // client.
  ProxySetting proxy;
  if (Error err = parseProxySetting(text, &proxy)) return err;
  settings.proxy.value = text;
  return Error();
}

Error takeChannel(const PolicyValue& value, Settings& settings) {
  std::string text;
  if (Error err = textOf(value, &text)) return err;
  if (!safeVer(text)) return errorf("非法渠道名 %q", text);
  settings.channel.value = text;
  return Error();
}

// A span as the flag takes it ("4h", "30m"), or a number of seconds.
Error takeCheckEvery(const PolicyValue& value, Settings& settings) {
  std::chrono::nanoseconds every{0};
  if (value.kind == PolicyValue::Kind::kNumber) {
    // Up to a year, so that the seconds stay far from the clock's range.
    if (value.number < 0 || value.number > 366 * 24 * 3600) return errorf("须是 0 到 31622400 的秒数：%d", value.number);
    every = std::chrono::seconds(value.number);
  } else {
    std::string text;
    if (Error err = textOf(value, &text)) return err;
    if (parseDuration(text, every)) return errorf("须是 0 或形如 4h、30m 的时长：%q", text);
  }
  // Numbers that got this far pass; a text can still give a span between zero and one second,
  // which the flag refuses as well.
  if (Error err = checkCheckEvery(every)) return err;
  settings.checkEvery.value = every;
  return Error();
}

// 1 or 0 (a check box), or a text the flag takes ("true", "false").
Error takeEarly(const PolicyValue& value, Settings& settings) {
  if (value.kind == PolicyValue::Kind::kNumber) {
    if (value.number != 0 && value.number != 1) return errorf("须是 0 或 1：%d", value.number);
    settings.early.value = value.number == 1;
    return Error();
  }
  std::string text;
  if (Error err = textOf(value, &text)) return err;
  // Letter case is ignored, so "TRUE" counts as true, while a word such as "yes" is refused.
  const std::string lower = asciiLower(text);
  if (lower != "true" && lower != "false" && lower != "1" && lower != "0") return errorf("须是 0、1、true 或 false：%q", text);
  settings.early.value = lower == "true" || lower == "1";
  return Error();
}

// One policy value serve reads: its name, the setting it sets, how it is
// read and how the log shows what was taken.
struct PolicyRule {
  std::string_view name;
  // Reaches the origin apart from the value, so takeScope can see whether a policy already set it
  // before reading the new value.
  SettingOrigin& (*origin)(Settings&);
  // Stores the value only; marking the origin is left to takeScope.
  Error (*take)(const PolicyValue&, Settings&);
  std::string (*shown)(const Settings&);
};

// A proxy's password stays out of the log.
std::string withoutPassword(std::string text) {
  const size_t at = text.rfind('@');
  const size_t scheme = text.find("://");
  const size_t userStart = scheme == std::string::npos ? 0 : scheme + 3;
  if (at == std::string::npos || at < userStart) return text;
  const size_t colon = text.find(':', userStart);
  if (colon != std::string::npos && colon < at) text.replace(colon + 1, at - colon - 1, "***");
  return text;
}

// The three functions of a row must concern the same setting, or the wrong origin gets marked. The
// cache, log and app settings have no row, so they come from flags or defaults alone.
const PolicyRule kRules[] = {
    {"Upstream", [](Settings& s) -> SettingOrigin& { return s.upstream.origin; }, takeUpstream,
     [](const Settings& s) { return s.upstream.value; }},
    {"Port", [](Settings& s) -> SettingOrigin& { return s.port.origin; }, takePort,
     [](const Settings& s) { return format("%d", s.port.value); }},
    {"Trust", [](Settings& s) -> SettingOrigin& { return s.trust.origin; }, takeTrust,
     [](const Settings& s) { return s.trust.value; }},
    {"Proxy", [](Settings& s) -> SettingOrigin& { return s.proxy.origin; }, takeProxy,
     [](const Settings& s) { return withoutPassword(s.proxy.value); }},
    {"Channel", [](Settings& s) -> SettingOrigin& { return s.channel.origin; }, takeChannel,
     [](const Settings& s) { return s.channel.value; }},
    {"CheckEvery", [](Settings& s) -> SettingOrigin& { return s.checkEvery.origin; }, takeCheckEvery,
     [](const Settings& s) { return durationText(s.checkEvery.value); }},
    {"Early", [](Settings& s) -> SettingOrigin& { return s.early.origin; }, takeEarly,
     [](const Settings& s) { return std::string(s.early.value ? "1" : "0"); }},
};

// Letter case in a policy's name does not matter; null means no rule has that name.
const PolicyRule* ruleFor(std::string_view name) {
  for (const PolicyRule& rule : kRules) {
    if (equalFoldAscii(rule.name, name)) return &rule;
  }
  return nullptr;
}

template <class T>
Setting<T> fromFlag(const FlagSet& set, const std::string& name, const T& value) {
  Setting<T> setting;
  setting.value = value;
  if (set.given(name)) setting.origin.kind = SettingOrigin::Kind::kFlag;
  return setting;
}

// The names must be those defineServeFlags registers, as they decide whether a setting counts as
// given on the command line.
Settings fromFlags(const FlagSet& set, const ServeFlags& flags) {
  return Settings{
      .port = fromFlag(set, "port", flags.port),
      .upstream = fromFlag(set, "upstream", flags.upstream),
      .cache = fromFlag(set, "cache", flags.cache),
      .logPath = fromFlag(set, "log", flags.logPath),
      .proxy = fromFlag(set, "proxy", flags.proxy),
      .trust = fromFlag(set, "trust", flags.trust),
      .app = fromFlag(set, "app", flags.app),
      .channel = fromFlag(set, "channel", flags.channel),
      .checkEvery = fromFlag(set, "check-every", flags.checkEvery),
      .early = fromFlag(set, "early", flags.early),
  };
}

// Takes one scope's values into settings that no earlier scope has set.
void takeScope(const PolicyScope& scope, SettingsRead& read) {
  // An unreadable scope is skipped whole, so weaker scopes and the flags still apply.
  if (scope.err) {
    read.notes.push_back(format("无法读取策略 %s：%v", scope.where, scope.err));
    return;
  }
  for (const auto& [name, value] : scope.values) {
    const PolicyRule* rule = ruleFor(name);
    if (!rule) {
      read.notes.push_back(format("忽略策略 %s（%s）：不是本程序读取的值", name, scope.where));
      continue;
    }
    SettingOrigin& origin = rule->origin(read.settings);
    if (origin.kind == SettingOrigin::Kind::kPolicy) continue;  // a stronger scope set it
    // The rule works on a copy, so a refused value leaves the settings untouched and a weaker
    // scope may still supply this one.
    Settings taken = read.settings;
    if (Error err = rule->take(value, taken)) {
      read.notes.push_back(format("忽略策略 %s（%s）：%v", name, scope.where, err));
      continue;
    }
    // This assignment also overwrites the origin with the copy's old one, so the origin is marked
    // only afterwards. The reference stays good because read.settings is assigned in place.
    read.settings = std::move(taken);
    origin.kind = SettingOrigin::Kind::kPolicy;
    origin.where = scope.where;
    read.notes.push_back(format("采用策略 %s = %s（%s）", rule->name, rule->shown(read.settings), scope.where));
  }
}

}  // namespace

// The order of scopes() decides which wins, so the strongest has to come first. The flags are
// expected to have passed checkServeFlags; only policy values are checked here.
SettingsRead readSettings(const FlagSet& set, const ServeFlags& flags, PolicySource& policies) {
  SettingsRead read;
  read.settings = fromFlags(set, flags);
  for (const PolicyScope& scope : policies.scopes()) takeScope(scope, read);
  return read;
}

// Taken from kRules, in its order, so the list cannot drift from what takeScope accepts.
std::vector<std::string> policyNames() {
  std::vector<std::string> names;
  for (const PolicyRule& rule : kRules) names.emplace_back(rule.name);
  return names;
}

}  // namespace pw
