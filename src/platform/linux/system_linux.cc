#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "platform/system.h"

namespace zantrivola::platform {
namespace fs = std::filesystem;

namespace {

// An absolute folder from an environment variable; relative values are ignored, as the XDG
// rules ask, so a stray relative setting never scatters files into the working folder.
std::optional<std::string> absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s = base::TrimSpace(v);
  if (s.empty() || s[0] != '/') return std::nullopt;
  return s;
}

}  // namespace

bool IsAdministrator() {
  if (::geteuid() == 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

std::string DataDir(const std::string& app_name) {
  if (auto xdg = absoluteEnv("XDG_CONFIG_HOME")) return (fs::path(*xdg) / app_name).string();
  if (auto home = absoluteEnv("HOME")) return (fs::path(*home) / ".config" / app_name).string();
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / app_name).string();
}

base::Result<std::string> ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Error("readlink /proc/self/exe: " + ec.message());
  return p.string();
}

std::string CoreRelativePath() { return "core/sing-box"; }

std::string CoreCommandName() { return "sing-box"; }

RunResult FlushDNS(Launcher& launcher, const base::Context& ctx) {
  // Only systemd-resolved keeps a cache we can flush; without it (no resolvectl, or the
  // service not running) lookups go uncached to the configured servers.
  std::error_code ec;
  if (!LookPath("resolvectl") || !fs::exists("/run/systemd/resolve", ec)) return RunResult{};
  LaunchOptions options{"resolvectl", {"flush-caches"}, "", OutputMode::kCombined, true};
  return RunCommand(launcher, ctx, options);
}

std::vector<std::string> TestBrowserCommands() {
  return {"microsoft-edge",       "microsoft-edge-stable", "microsoft-edge-beta",
          "microsoft-edge-dev",   "google-chrome",         "google-chrome-stable",
          "chromium",             "chromium-browser",      "brave-browser"};
}

std::vector<std::string> TestBrowserInstallPaths() {
  return {"/opt/microsoft/msedge/msedge", "/opt/google/chrome/chrome"};
}

}  // namespace zantrivola::platform
