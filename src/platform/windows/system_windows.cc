/*
 * Supplies the Windows side of the system facilities: hidden command runs, the administrator
 * check, the DNS flush, and the folders and paths the program uses. The administrator check and
 * the DNS flush only build fixed command lines and hand them to a CommandRunner. That runner is
 * either RunHidden (spawnChild, then CollectRun) or a lambda that goes through the caller's
 * Launcher. DataDir falls back from APPDATA to USERPROFILE\AppData\Roaming and then to the temp
 * folder.
 */
#include "platform/windows/system_windows.h"

#include <vector>

#include "base/text.h"
#include "platform/system.h"
#include "platform/windows/win32.h"

namespace zantrivola::platform {

// Implemented in process_windows.cc.
base::Result<std::unique_ptr<Child>> spawnChild(const LaunchOptions& options);

namespace {

// Joins path parts with one backslash between them.
std::string join(std::string base, std::initializer_list<const char*> parts) {
  // Separators at the end of the accumulated path are dropped before each part is added, so
  // "C:\Users\" joined with "x" gives "C:\Users\x". A part's own leading separators are kept.
  for (const char* part : parts) {
    while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    base += '\\';
    base += part;
  }
  return base;
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  // A result above MAX_PATH + 1 means the buffer was too small, and zero means failure; both take
  // the fixed fallback. A trailing separator is then stripped, except from a root such as "C:\" of
  // 3 characters.
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  std::string dir =
      n > 0 && n <= MAX_PATH + 1 ? win::Narrow(std::wstring_view(buf, n)) : "C:\\Windows\\Temp";
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

}  // namespace

RunResult RunHidden(const base::Context& ctx, const LaunchOptions& options) {
  auto child = spawnChild(options);
  if (!child.ok()) {
    RunResult result;
    result.error = child.error();
    return result;
  }
  return CollectRun(*child.value(), ctx);
}

bool IsAdministratorWith(const CommandRunner& run) {
  // Never the caller's context: the answer must not depend on who asks.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(2));
  LaunchOptions options{"net", {"session"}, "", OutputMode::kDiscard, true};
  RunResult r = run(ctx, options);
  return !r.error && r.status && r.status->ok();
}

RunResult FlushDNSWith(const CommandRunner& run, const base::Context& ctx) {
  LaunchOptions options{"ipconfig", {"/flushdns"}, "", OutputMode::kCombined, true};
  return run(ctx, options);
}

bool IsAdministrator() { return IsAdministratorWith(RunHidden); }

std::string DataDir(const std::string& app_name) {
  std::string dir;
  if (win::GetEnv(L"APPDATA", dir) && !dir.empty()) return join(dir, {app_name.c_str()});
  if (win::GetEnv(L"USERPROFILE", dir) && !dir.empty()) {
    return join(dir, {"AppData", "Roaming", app_name.c_str()});
  }
  return join(tempDir(), {app_name.c_str()});
}

base::Result<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win::SystemError("GetModuleFileName", ::GetLastError());
    // A result equal to the buffer size means the path was truncated, so the buffer doubles (260,
    // 520, 1040 ...) and the call repeats.
    if (n < buf.size()) return win::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string CoreRelativePath() { return "core\\sing-box.exe"; }

// The core ships beside the program or in the data folder; nothing is looked up on PATH.
std::string CoreCommandName() { return ""; }

RunResult FlushDNS(Launcher& launcher, const base::Context& ctx) {
  // Adapts the launcher into a CommandRunner. The lambda holds the launcher by reference, so it
  // lives only for this call.
  return FlushDNSWith([&launcher](const base::Context& c,
                                  const LaunchOptions& o) { return RunCommand(launcher, c, o); },
                      ctx);
}

std::vector<std::string> TestBrowserCommands() { return {"msedge.exe"}; }

std::vector<std::string> TestBrowserInstallPaths() {
  std::vector<std::string> paths;
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LocalAppData"}) {
    std::string value;
    if (!win::GetEnv(var, value)) continue;
    value = base::TrimSpace(value);
    if (value.empty()) continue;
    paths.push_back(join(value, {"Microsoft", "Edge", "Application", "msedge.exe"}));
  }
  return paths;
}

}  // namespace zantrivola::platform
