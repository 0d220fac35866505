#include "addin/addin_files.h"

#include "base/format.h"
#include "platform/fs.h"

namespace pw {
namespace {

constexpr const char* kPublishName = "publish.xml";
constexpr const char* kAuthaddinName = "authaddin.json";

bool isFile(const std::string& path) {
  auto [info, err] = fs::stat(path);
  return !err && !info.isDir;
}

void addBelow(const std::string& dir, const std::string& name, int depth, std::vector<std::string>& found) {
  std::string here = fs::join({dir, name});
  if (isFile(here)) found.push_back(here);
  if (depth <= 0) return;
  auto [entries, err] = fs::listDir(dir);
  if (err) return;
  for (const fs::DirEntry& entry : entries) {
    if (entry.isDir && !entry.isLink) addBelow(fs::join({dir, entry.name}), name, depth - 1, found);
  }
}

std::string joinFound(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& p : paths) text += (text.empty() ? "" : "|") + p;
  return text;
}

}  // namespace

std::vector<std::string> findFilesBelow(const std::string& root, const std::string& name, int depth) {
  std::vector<std::string> found;
  addBelow(root, name, depth, found);
  return found;
}

std::pair<std::string, Error> findPublishXml(const std::string& appData) {
  std::vector<std::string> found = findFilesBelow(appData, kPublishName, kAddinSearchDepth);
  if (found.empty()) {
    return {"", newError(format("在 %s 下没有找到办公套件的加载项列表 publish.xml：请先启动一次办公套件，或用 PUBLISH=路径 指定",
                                appData))};
  }
  if (found.size() > 1) {
    return {"", newError(format("在 %s 下找到 %d 个 publish.xml，请用 PUBLISH=路径 指定其一：%s", appData, found.size(),
                                joinFound(found)))};
  }
  return {found.front(), Error()};
}

std::pair<std::string, Error> findAuthaddinJson(const std::string& appData, const std::string& publish) {
  std::string beside = fs::join({fs::dir(publish), kAuthaddinName});
  if (isFile(beside)) return {beside, Error()};
  std::vector<std::string> found = findFilesBelow(appData, kAuthaddinName, kAddinSearchDepth);
  if (found.size() > 1) {
    return {"", newError(format("找到 %d 个 authaddin.json，都不在 publish.xml 旁边：请用 AUTHADDIN=路径 指定其一：%s",
                                found.size(), joinFound(found)))};
  }
  return {found.empty() ? "" : found.front(), Error()};
}

}  // namespace pw
