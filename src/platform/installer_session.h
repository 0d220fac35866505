#ifndef PW_PLATFORM_INSTALLER_SESSION_H_
#define PW_PLATFORM_INSTALLER_SESSION_H_

#include <cstdint>
#include <string>

// The Windows Installer session that runs one of the program's custom
// actions (packaging/windows/msi): its properties and its log. Only built
// for Windows, into the package's action library.
namespace pw {

// The session's handle as the installer passes it to an action.
using InstallerHandle = unsigned long;

// An action as the installer calls it: exported from the action library
// under its own name; it returns 0 to go on, anything else to fail the
// installation.
#define PW_INSTALLER_ACTION extern "C" __declspec(dllexport) unsigned int __stdcall

class InstallerSession {
 public:
  explicit InstallerSession(InstallerHandle handle) : handle_(handle) {}

  // A property's value, "" when it is not set. A deferred action sees only
  // "CustomActionData", which the package fills for it.
  std::string property(const std::string& name) const;
  // Sets a property for the actions and conditions after this one; an
  // immediate action only.
  void setProperty(const std::string& name, const std::string& value);
  // A line in the installation's log (msiexec /l*v).
  void log(const std::string& text);

 private:
  InstallerHandle handle_;
};

// What an action returns when it is done (ERROR_SUCCESS): it reports what
// went wrong through properties and the log.
inline constexpr unsigned int kInstallerActionDone = 0;

}  // namespace pw

#endif  // PW_PLATFORM_INSTALLER_SESSION_H_
