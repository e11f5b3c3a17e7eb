// Start at login on Windows: a value under the user's Run key.
#include <windows.h>

#include <string>

#include "platform/autostart.h"
#include "platform/windows/win32.h"

namespace zantrivola::platform {
namespace {

using win::SystemError;
using win::Widen;

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where Task Manager's "Disable" on the Startup page records its choice, by value name: a
// binary value whose first byte is odd means disabled; the Run value itself stays.
constexpr wchar_t kStartupApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

bool DisabledByUser(const std::wstring& name) {
  BYTE data[64] = {};
  DWORD size = sizeof data;
  const LSTATUS rc = ::RegGetValueW(HKEY_CURRENT_USER, kStartupApprovedKey, name.c_str(),
                                    RRF_RT_REG_BINARY, nullptr, data, &size);
  return rc == ERROR_SUCCESS && size > 0 && (data[0] & 1) != 0;
}

// Removes a value; an absent key or value counts as removed.
LSTATUS DeleteValue(const wchar_t* keyPath, const std::wstring& name) {
  const LSTATUS rc = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, keyPath, name.c_str());
  return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : rc;
}

}  // namespace

bool AutostartEnabled(std::string_view appName) {
  const std::wstring name = Widen(appName);
  DWORD size = 0;
  const LSTATUS rc =
      ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(),
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr, &size);
  return rc == ERROR_SUCCESS && size > sizeof(wchar_t) && !DisabledByUser(name);
}

base::Status SetAutostart(std::string_view appName, bool on, const std::string& executable) {
  const std::wstring name = Widen(appName);
  if (!on) {
    LSTATUS rc = DeleteValue(kRunKey, name);
    if (rc == ERROR_SUCCESS) rc = DeleteValue(kStartupApprovedKey, name);
    if (rc != ERROR_SUCCESS) return SystemError("delete Run value", static_cast<DWORD>(rc));
    return base::Ok();
  }
  // A quote would end the quoted path early and turn the rest into arguments; Windows paths
  // never contain one.
  if (executable.empty() ||
      executable.find_first_of(std::string_view("\"\0\r\n", 4)) != std::string::npos) {
    return base::Error("autostart entry: unusable executable path");
  }
  HKEY key = nullptr;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                 &key, nullptr);
  if (rc != ERROR_SUCCESS) return SystemError("open Run key", static_cast<DWORD>(rc));
  // The path quoted, so a folder with spaces is not read as the program and its arguments.
  const std::wstring command = L"\"" + Widen(executable) + L"\" " + Widen(kHiddenArgument);
  rc =
      ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return SystemError("write Run value", static_cast<DWORD>(rc));
  // Switching it on here is the user's newer choice: an old "disabled" mark would keep it off.
  rc = DeleteValue(kStartupApprovedKey, name);
  if (rc != ERROR_SUCCESS) return SystemError("enable Run value", static_cast<DWORD>(rc));
  return base::Ok();
}

}  // namespace zantrivola::platform
