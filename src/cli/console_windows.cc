// Windows: console control events stand for the stop signals. Killing the program outright
// (TerminateProcess) reaches no handler; the kill-on-close job ends the core then.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "cli/console.h"

namespace zantrivola::cli {
namespace {

HANDLE g_stop = nullptr;  // set by a control event
HANDLE g_wake = nullptr;  // set by Wake
std::atomic<int> g_signal{0};

BOOL WINAPI OnControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      g_signal = SIGINT;
      break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_signal = SIGTERM;
      break;
    default:
      return FALSE;
  }
  ::SetEvent(g_stop);
  // Returning ends the process at once after a close event: give the orderly stop, which
  // ends the process itself, the few seconds the system allows.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) ::Sleep(5000);
  return TRUE;
}

}  // namespace

void PrepareConsole() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

StopRequests::StopRequests() {
  g_stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnControl, TRUE);
}

StopRequests::~StopRequests() {
  ::SetConsoleCtrlHandler(OnControl, FALSE);
  ::CloseHandle(g_wake);
  // g_stop stays: a control event may still be on its way to the handler.
}

int StopRequests::Wait(std::chrono::milliseconds timeout) {
  HANDLE events[2] = {g_stop, g_wake};
  DWORD r = ::WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(timeout.count()));
  return r == WAIT_OBJECT_0 ? g_signal.load() : 0;
}

void StopRequests::Wake() { ::SetEvent(g_wake); }

}  // namespace zantrivola::cli
