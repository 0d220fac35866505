// The custom actions of the per-user Windows Installer package
// (packaging/windows/msi/quillfen-pagewick.wxs), built into a library of
// their own that the package carries: what its tables cannot do and what
// must happen before the program is in place.
#include "addin/addin_files.h"
#include "main/log_sink.h"
#include "platform/fs.h"
#include "platform/installer_session.h"

using pw::InstallerSession;

// Immediate, before anything changes, on a first installation not told
// PUBLISH: takes the suite's add-in list (and, unless AUTHADDIN is given,
// its authorisation cache) from the user's profile as the setup does in its
// silent mode. When there is no clear choice, the reason goes into
// InstallError, which ends the installation before anything is done.
PW_INSTALLER_ACTION FindAddinFiles(pw::InstallerHandle handle) {
  InstallerSession session(handle);
  const std::string appData = pw::fs::clean(session.property("AppDataFolder"));
  auto [publish, err] = pw::findPublishXml(appData);
  if (!err && session.property("AUTHADDIN").empty()) {
    auto [authaddin, authErr] = pw::findAuthaddinJson(appData, publish);
    if (!authErr && !authaddin.empty()) {
      session.log("找到 authaddin.json：" + authaddin);
      session.setProperty("AUTHADDIN", authaddin);
    }
    err = authErr;
  }
  if (err) {
    session.setProperty("InstallError", err.text());
    return pw::kInstallerActionDone;
  }
  session.log("找到 publish.xml：" + publish);
  session.setProperty("PUBLISH", publish);
  return pw::kInstallerActionDone;
}

// Deferred, on removal (not on an upgrade's removal of the older copy),
// after the service has stopped: the service's log goes with the program;
// the cache stays for a later installation. CustomActionData is the user's
// LocalAppDataFolder. A log that cannot be removed is named in the
// installation's log and does not fail the removal.
PW_INSTALLER_ACTION RemoveServiceLog(pw::InstallerHandle handle) {
  InstallerSession session(handle);
  const std::string log = pw::defaultLogPathUnder(pw::fs::clean(session.property("CustomActionData")));
  for (const std::string& file : pw::logFiles(log)) {
    pw::Error err = pw::fs::remove(file);
    if (err && !pw::isNotExist(err)) session.log("无法删除日志 " + file + "：" + err.text());
  }
  return pw::kInstallerActionDone;
}
