// Test helper under Wine: waits for a message box with a given title and, asked to, answers it.
//   zdialog.exe wait|yes|no TITLE TIMEOUT_MS   exit 0 when found (and answered), 1 otherwise
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  const wchar_t* action = argv[1];
  const DWORD timeout = static_cast<DWORD>(_wtoi(argv[3]));
  const DWORD start = GetTickCount();
  HWND dialog = nullptr;
  while ((dialog = FindWindowW(L"#32770", argv[2])) == nullptr) {
    if (GetTickCount() - start > timeout) return 1;
    Sleep(100);
  }
  if (std::wcscmp(action, L"wait") == 0) return 0;
  const WPARAM button = std::wcscmp(action, L"yes") == 0 ? IDYES : IDNO;
  PostMessageW(dialog, WM_COMMAND, button, 0);
  return 0;
}
