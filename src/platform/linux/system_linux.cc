#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// NLMSG_OK without its comparison of the unsigned length with the signed remainder. The
// remainder stays signed: NLMSG_NEXT may take it below zero, which ends the walk.
bool messageFits(const nlmsghdr* h, int len) {
  return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(len);
}

}  // namespace

bool IsAdministrator() {
  if (::geteuid() == 0) return true;
  cap_t caps = ::cap_get_proc();
  if (caps == nullptr) return false;
  cap_flag_value_t effective = CAP_CLEAR;
  const bool ok = ::cap_get_flag(caps, CAP_NET_ADMIN, CAP_EFFECTIVE, &effective) == 0;
  ::cap_free(caps);
  return ok && effective == CAP_SET;
}

bool CoreGrantsTun(const std::string& core_path) {
  if (core_path.empty()) return false;
  const char* path = core_path.c_str();
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return false;
  // A core the user could rewrite would be the user's own program, not the administrator's.
  if (::faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0) return false;
  if (::faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) != 0) return false;
  // The kernel ignores file capabilities on a nosuid mount.
  struct statvfs vfs {};
  if (::statvfs(path, &vfs) != 0 || (vfs.f_flag & ST_NOSUID) != 0) return false;
  cap_t caps = ::cap_get_file(path);
  if (caps == nullptr) return false;
  cap_flag_value_t permitted = CAP_CLEAR, effective = CAP_CLEAR;
  const bool ok = ::cap_get_flag(caps, CAP_NET_ADMIN, CAP_PERMITTED, &permitted) == 0 &&
                  ::cap_get_flag(caps, CAP_NET_ADMIN, CAP_EFFECTIVE, &effective) == 0;
  ::cap_free(caps);
  return ok && permitted == CAP_SET && effective == CAP_SET;
}

std::optional<std::vector<int>> PolicyRulePriorities() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  struct Closer {  // NOLINT(cppcoreguidelines-special-member-functions): a local guard
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct {
    nlmsghdr header;
    fib_rule_hdr rule;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETRULE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.rule.family = AF_UNSPEC;
  if (::send(fd, &request, sizeof request, 0) < 0) return std::nullopt;
  std::vector<int> priorities;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); messageFits(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return priorities;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != RTM_NEWRULE) continue;
      auto* rule = static_cast<fib_rule_hdr*>(NLMSG_DATA(h));
      int attrLen = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *rule));
      int priority = 0;  // a rule without the attribute has priority 0
      for (auto* a =
               reinterpret_cast<rtattr*>(reinterpret_cast<char*>(rule) + NLMSG_ALIGN(sizeof *rule));
           RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        if (a->rta_type == FRA_PRIORITY)
          priority = static_cast<int>(*static_cast<uint32_t*>(RTA_DATA(a)));
      }
      priorities.push_back(priority);
    }
  }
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
  return {"microsoft-edge",     "microsoft-edge-stable", "microsoft-edge-beta",
          "microsoft-edge-dev", "google-chrome",         "google-chrome-stable",
          "chromium",           "chromium-browser",      "brave-browser"};
}

std::vector<std::string> TestBrowserInstallPaths() {
  return {"/opt/microsoft/msedge/msedge", "/opt/google/chrome/chrome"};
}

}  // namespace zantrivola::platform
