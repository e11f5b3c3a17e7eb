/*
 * Implements the checks run before a core start and the lookups they rely on. Two loopback probes
 * bind a socket and close it at once: canListen tests the fixed proxy ports, and freeLoopbackPort
 * asks the system for an unused one. runSingBoxCheck runs the core's "check" command under a 10 s
 * limit and turns its output into a redacted error. selectCorePath ranks the candidate core
 * locations. Socket code differs per platform under _WIN32.
 */
#include "runner/checks.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "platform/system.h"
#include "singbox/ports.h"
#include "redact/redact.h"

namespace zantrivola::runner {
namespace fs = std::filesystem;

bool defaultAdminChecker(const std::string& corePath) {
#ifdef _WIN32
  (void)corePath;
  return platform::IsAdministrator();
#else
  // On other systems, either administrator rights or a core that carries the TUN grant is enough.
  return platform::IsAdministrator() || platform::CoreGrantsTun(corePath);
#endif
}

bool coreInstalled(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

base::Status ensureCoreExists(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  // A missing file is tested before the error code is read, so it gets the not-found sentence
  // rather than the generic wrapped one.
  if (st.type() == fs::file_type::not_found)
    return base::Error(std::string(kCoreMissingText), base::ErrorKind::kNotFound);
  if (ec) return base::Wrap("检查 sing-box 内核失败", base::Error(ec.message()));
  if (fs::is_directory(st)) return base::Error("sing-box 内核路径不是文件: " + path);
  return base::Ok();
}

namespace {

#ifdef _WIN32
// Opens and closes a listener on 127.0.0.1:port the way the core's listener binds on Windows:
// no SO_REUSEADDR, which there would let the bind share a port another program listens on.
bool canListen(int port) {
  // Winsock is started once per process by this local static. A failure is cached, so every later
  // call returns false without retrying.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return false;
  SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Both bind and listen must succeed. The socket is closed either way, so the answer holds only
  // for this moment.
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 1) == 0;
  ::closesocket(s);
  return ok;
}
#else
// Opens and closes a listener on 127.0.0.1:port. SO_REUSEADDR first, so sockets of a core that
// just stopped (TIME_WAIT) do not make a free port look taken.
bool canListen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}
#endif

}  // namespace

int freeLoopbackPort() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return 0;
  SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return 0;
  int len = sizeof(sockaddr_in);
#else
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  socklen_t len = sizeof(sockaddr_in);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the system pick a port, and getsockname reads it back. If either call
  // fails, port stays 0, which callers read as none available.
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
  return port;
}

base::Status ensureProxyPortsAvailable() {
  // Ports are tried in the order of kLocalProxyPorts, and the first one that cannot be bound ends
  // the check.
  for (const singbox::LocalProxyPort& p : singbox::kLocalProxyPorts) {
    if (!canListen(p.port)) {
      return base::Error(std::string("本地代理端口 ") + p.address +
                         " 已被占用，请关闭占用程序后重试");
    }
  }
  return base::Ok();
}

base::Status runSingBoxCheck(platform::Launcher& launcher, const base::Context& ctx,
                             const std::string& corePath, const std::string& file) {
  // The 10 s limit derives from ctx, so an earlier deadline or cancellation of ctx also ends the
  // check.
  auto checkCtx = ctx.WithTimeout(std::chrono::seconds(10));
  platform::LaunchOptions options{
      corePath, {"check", "-c", file}, fs::path(file).parent_path().string()};
  hideCommandWindow(options);
  auto run = platform::RunCommand(launcher, checkCtx, options);
  // The context is checked before the run's own error, so a time-out or cancellation gives the
  // time-out sentence even when the run also failed.
  if (auto err = checkCtx.Err()) return base::Wrap("sing-box TUN 配置校验超时", *err);
  if (!run.error) return base::Ok();
  std::string detail = redact::sanitizeRuntimeText(run.output);
  // When the core printed nothing, or only space, the run error's text is used instead.
  if (detail.empty()) detail = redact::sanitizeRuntimeText(run.error->text());
  return base::Error("sing-box TUN 配置校验失败: " + detail);
}

std::string defaultDataDir(const std::string& name) { return platform::DataDir(name); }

std::string programCorePath(const std::function<base::Result<std::string>()>& executablePath) {
  if (!executablePath) return "";
  auto exe = executablePath();
  // A failed or blank executable path gives empty text, which selectCorePath treats as having no
  // program candidate.
  if (!exe.ok() || base::TrimSpace(exe.value()).empty()) return "";
  return (fs::path(exe.value()).parent_path() / platform::CoreRelativePath()).string();
}

std::string selectCorePath(const std::string& programCandidate, const std::string& dataDir) {
  std::string dataCandidate = (fs::path(dataDir) / platform::CoreRelativePath()).string();
  // For example, with an empty program candidate, no core in the data folder and no command on the
  // path, the data-folder path is returned.
  if (!programCandidate.empty() && coreInstalled(programCandidate)) return programCandidate;
  if (coreInstalled(dataCandidate)) return dataCandidate;
  std::string command = platform::CoreCommandName();
  if (!command.empty()) {
    if (auto onPath = platform::LookPath(command)) return *onPath;
  }
  if (!programCandidate.empty()) return programCandidate;
  return dataCandidate;
}

void hideCommandWindow(platform::LaunchOptions& options) { options.hide_window = true; }

}  // namespace zantrivola::runner
