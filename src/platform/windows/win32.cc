/*
 * Reads an environment variable as UTF-8, retrying with a larger wide buffer until the value fits.
 */
#include "platform/windows/win32.h"

#include <vector>

namespace zantrivola::platform::win {

bool GetEnv(const wchar_t* name, std::string& value) {
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // The last error was reset before the call, so zero without ERROR_ENVVAR_NOT_FOUND means the
      // variable is set but empty.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      value.clear();
      return true;
    }
    if (n < buf.size()) {
      value = Narrow(std::wstring_view(buf.data(), n));
      return true;
    }
    buf.resize(n);
  }
}

}  // namespace zantrivola::platform::win
