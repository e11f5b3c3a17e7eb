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

std::wstring ValueName(std::string_view appName) { return Widen(appName); }

}  // namespace

bool AutostartEnabled(std::string_view appName) {
  DWORD type = 0;
  DWORD size = 0;
  const LSTATUS rc = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, ValueName(appName).c_str(),
                                    RRF_RT_REG_SZ, &type, nullptr, &size);
  return rc == ERROR_SUCCESS && size > sizeof(wchar_t);
}

base::Status SetAutostart(std::string_view appName, bool on, const std::string& executable) {
  HKEY key = nullptr;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                 &key, nullptr);
  if (rc != ERROR_SUCCESS) return SystemError("open Run key", static_cast<DWORD>(rc));
  const std::wstring name = ValueName(appName);
  if (on) {
    // The path quoted, so a folder with spaces is not read as the program and its arguments.
    const std::wstring command = L"\"" + Widen(executable) + L"\" " + Widen(kHiddenArgument);
    rc = ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                          static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  } else {
    rc = ::RegDeleteValueW(key, name.c_str());
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    return SystemError(on ? "write Run value" : "delete Run value", static_cast<DWORD>(rc));
  }
  return base::Ok();
}

}  // namespace zantrivola::platform
