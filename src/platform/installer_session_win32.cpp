#include "platform/installer_session.h"

// clang-format off
#include <windows.h>
#include <msiquery.h>
// clang-format on

#include "platform/wide_win32.h"

namespace pw {

static_assert(sizeof(InstallerHandle) == sizeof(MSIHANDLE));

std::string InstallerSession::property(const std::string& name) const {
  std::wstring wideName = win::widen(name);
  std::wstring value(256, L'\0');
  DWORD size = static_cast<DWORD>(value.size());
  UINT rc = ::MsiGetPropertyW(handle_, wideName.c_str(), value.data(), &size);
  if (rc == ERROR_MORE_DATA) {
    value.resize(size + 1);
    size = static_cast<DWORD>(value.size());
    rc = ::MsiGetPropertyW(handle_, wideName.c_str(), value.data(), &size);
  }
  if (rc != ERROR_SUCCESS) return "";
  value.resize(size);
  return win::narrow(value);
}

void InstallerSession::setProperty(const std::string& name, const std::string& value) {
  ::MsiSetPropertyW(handle_, win::widen(name).c_str(), win::widen(value).c_str());
}

void InstallerSession::log(const std::string& text) {
  PMSIHANDLE record = ::MsiCreateRecord(1);
  // Field 0 is the template: "[1]" prints field 1 as it is, brackets and
  // all, where the text itself as the template would be formatted.
  ::MsiRecordSetStringW(record, 0, L"[1]");
  ::MsiRecordSetStringW(record, 1, win::widen(text).c_str());
  ::MsiProcessMessage(handle_, INSTALLMESSAGE_INFO, record);
}

}  // namespace pw
