#include "addin/commands.h"

#include <algorithm>

#include "addin/authaddin.h"
#include "addin/publish_xml.h"
#include "base/build_info.h"
#include "base/default_port.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/system.h"

namespace pw {

namespace {

constexpr const char* kPublishHelp = "publish.xml 路径";
constexpr const char* kNameHelp = "加载项名";
constexpr const char* kAuthaddinHelp = "authaddin.json 路径（可选：清掉旧名缓存）";
constexpr const char* kDefaultLegacy = "kavinor,kavinor2";

// Cleans the authorisation cache when a path was given; a failure only
// warns, with the command's own wording.
void cleanCache(const std::string& path, const std::string& name, const std::vector<std::string>& legacy,
                const char* warning, const CommandStreams& streams) {
  // An empty path is the flag's default, so the cleanup runs only on request. The names passed on
  // come from the same dropSet call that mergePublish makes, so both files lose the same ones.
  if (path.empty()) return;
  if (Error err = cleanAuthaddin(path, dropSet(name, legacy))) {
    // `warning` serves as the format string and must hold exactly one verb, for the error.
    streams.err(format(warning, err));
  }
}

}  // namespace

CommandStreams CommandStreams::standard() {
  return {[](std::string_view s) { sys::writeStdout(s); }, [](std::string_view s) { sys::writeStderr(s); }};
}

Error cmdInstallAddon(const std::vector<std::string>& args) { return cmdInstallAddon(args, CommandStreams::standard()); }

Error cmdInstallAddon(const std::vector<std::string>& args, const CommandStreams& streams) {
  FlagSet flags("install-addon");
  flags.setOutput(streams.err);
  const std::string& publish = flags.defineString("publish", "", kPublishHelp);
  const std::string& name = flags.defineString("name", kDefaultAddinName, kNameHelp);
  const std::string& url = flags.defineString("url", format("http://localhost:%d/", kDefaultPort), "加载项 URL");
  const std::string& version = flags.defineString("version", "0.0.0", "加载项版本");
  const std::string& enable = flags.defineString("enable", "true", "enable 属性");
  const std::string& legacyText = flags.defineString("legacy", kDefaultLegacy, "要清掉的旧名（逗号分隔）");
  const std::string& authaddin = flags.defineString("authaddin", "", kAuthaddinHelp);
  if (Error err = flags.parse(args)) return err;
  if (publish.empty()) return newError("缺少 -publish");

  std::vector<std::string> legacy = splitList(legacyText);
  if (Error err = mergePublish(publish, name, url, version, false, enable, legacy)) return err;
  cleanCache(authaddin, name, legacy, "警告：清理 authaddin 失败（不影响安装）：%v\n", streams);
  streams.out(format("已写入加载项：%s -> %s\n", name, url));
  return Error();
}

Error cmdRemoveAddon(const std::vector<std::string>& args) { return cmdRemoveAddon(args, CommandStreams::standard()); }

Error cmdRemoveAddon(const std::vector<std::string>& args, const CommandStreams& streams) {
  FlagSet flags("remove-addon");
  flags.setOutput(streams.err);
  const std::string& publish = flags.defineString("publish", "", kPublishHelp);
  const std::string& name = flags.defineString("name", kDefaultAddinName, kNameHelp);
  const std::string& legacyText = flags.defineString("legacy", kDefaultLegacy, "旧名（逗号分隔）");
  const std::string& authaddin = flags.defineString("authaddin", "", kAuthaddinHelp);
  if (Error err = flags.parse(args)) return err;
  if (publish.empty()) return newError("缺少 -publish");

  std::vector<std::string> legacy = splitList(legacyText);
  // The empty URL, version and enable values are never read, since mergePublish builds an entry
  // only when it is not removing. A missing publish file counts as success, so the cache is still
  // cleaned.
  if (Error err = mergePublish(publish, name, "", "", true, "", legacy)) return err;
  cleanCache(authaddin, name, legacy, "警告：清理 authaddin 失败（不影响卸载）：%v\n", streams);
  streams.out(format("已移除加载项：%s\n", name));
  return Error();
}

}  // namespace pw
