// A stand-in child for the Windows tests. It writes what it was started with to the file named
// by ZPROBE_REPORT (one "key=value" line each, UTF-8), then acts as the ZPROBE_* variables ask:
//   ZPROBE_STDOUT / ZPROBE_STDERR  text to write to each stream
//   ZPROBE_STDOUT_HEX              bytes (hexadecimal) to write to standard output
//   ZPROBE_SPAWN_SLEEPER=1         start a copy of itself that sleeps, report its pid
//   ZPROBE_LAUNCH=1                start a sleeping copy through the client's Launcher, as the
//                                  client starts its core, then sleep
//   ZPROBE_SLEEP_MS                sleep this long before exiting
//   ZPROBE_EXIT                    exit code
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "platform/windows/win32.h"

namespace {

using zantrivola::platform::win::GetEnv;
using zantrivola::platform::win::Narrow;

std::string env(const wchar_t* name) {
  std::string v;
  GetEnv(name, v);
  return v;
}

void writeAll(HANDLE h, const std::string& s) {
  DWORD written = 0;
  if (h != nullptr && h != INVALID_HANDLE_VALUE)
    ::WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &written, nullptr);
}

std::string self() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return Narrow(std::wstring_view(buf, n));
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Read before the variables are cleared for the sleeping copy.
  std::string reportPath = env(L"ZPROBE_REPORT");
  std::string sleep = env(L"ZPROBE_SLEEP_MS");
  std::string report;
  for (int i = 0; i < argc; ++i) report += "arg=" + Narrow(argv[i]) + "\n";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  report += "useshowwindow=" + std::to_string((si.dwFlags & STARTF_USESHOWWINDOW) != 0) + "\n";
  report += "showwindow=" + std::to_string(si.wShowWindow) + "\n";
  report += "console=" + std::to_string(::GetConsoleWindow() != nullptr) + "\n";
  BOOL inJob = FALSE;
  ::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob);
  report += "injob=" + std::to_string(inJob != FALSE) + "\n";
  wchar_t cwd[MAX_PATH];
  DWORD cwdLen = ::GetCurrentDirectoryW(MAX_PATH, cwd);
  report += "cwd=" + Narrow(std::wstring_view(cwd, cwdLen)) + "\n";

  if (env(L"ZPROBE_SPAWN_SLEEPER") == "1" || env(L"ZPROBE_LAUNCH") == "1") {
    bool viaLauncher = env(L"ZPROBE_LAUNCH") == "1";
    for (const wchar_t* v : {L"ZPROBE_SPAWN_SLEEPER", L"ZPROBE_LAUNCH", L"ZPROBE_REPORT",
                             L"ZPROBE_STDOUT", L"ZPROBE_STDOUT_HEX"}) {
      ::SetEnvironmentVariableW(v, nullptr);
    }
    ::SetEnvironmentVariableW(L"ZPROBE_SLEEP_MS", L"60000");
    if (viaLauncher) {
      // Kept alive on purpose: the launched copy belongs to this process until it dies.
      static zantrivola::platform::Launcher launcher;
      auto child = launcher.Launch(
          {self(), {"sleeper"}, "", zantrivola::platform::OutputMode::kDiscard, true});
      if (!child.ok()) return 90;
      report += "grandchild=" + std::to_string(child.value()->pid()) + "\n";
      child.value().release();  // the job's handle stays open while this process lives
    } else {
      std::wstring line = L"\"" + std::wstring(argv[0]) + L"\" sleeper";
      STARTUPINFOW csi{};
      csi.cb = sizeof csi;
      PROCESS_INFORMATION pi{};
      if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                            nullptr, nullptr, &csi, &pi)) {
        return 91;
      }
      report += "grandchild=" + std::to_string(pi.dwProcessId) + "\n";
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
    }
    ::SetEnvironmentVariableW(L"ZPROBE_SLEEP_MS", nullptr);
  }

  if (!reportPath.empty()) {
    // Written to a side name and renamed, so a reader never sees half a report.
    std::wstring finalPath = zantrivola::platform::win::Widen(reportPath);
    std::wstring tmp = finalPath + L".part";
    HANDLE f = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    writeAll(f, report);
    ::CloseHandle(f);
    ::MoveFileExW(tmp.c_str(), finalPath.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  writeAll(::GetStdHandle(STD_OUTPUT_HANDLE),
           env(L"ZPROBE_STDOUT") + fromHex(env(L"ZPROBE_STDOUT_HEX")));
  writeAll(::GetStdHandle(STD_ERROR_HANDLE), env(L"ZPROBE_STDERR"));
  if (!sleep.empty()) ::Sleep(static_cast<DWORD>(std::atol(sleep.c_str())));
  return std::atoi(env(L"ZPROBE_EXIT").c_str());
}
