/*
 * Finds a browser for the proxy test and starts it detached, with its own profile folder and the
 * local HTTP proxy. findEdgePath tries the platform's browser command names on the search path
 * first, then the fixed install locations. OpenProxyTestBrowser needs the local proxy running,
 * prepares the profile folder, honours cancellation, and only then launches.
 */
#include "runner/browser.h"

#include <filesystem>

#include "appmeta/meta.h"
#include "appmeta/platform_texts.h"
#include "redact/redact.h"
#include "platform/process.h"
#include "platform/system.h"
#include "runner/checks.h"
#include "runner/runner.h"

namespace zantrivola::runner {
namespace fs = std::filesystem;

std::vector<std::string> edgeCandidatePaths() { return platform::TestBrowserInstallPaths(); }

base::Result<std::string> findEdgePath() {
  for (const auto& name : platform::TestBrowserCommands()) {
    if (auto found = platform::LookPath(name)) return *found;
  }
  for (const auto& path : edgeCandidatePaths()) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    // A location that cannot be read or is a folder is skipped; the first existing non-folder
    // wins.
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return path;
  }
  return base::Error(std::string(appmeta::Texts().browserMissing), base::ErrorKind::kNotFound);
}

base::Status Runner::OpenProxyTestBrowser(const base::Context& ctx) {
  if (!Status().Running) return base::Error("请先启动本地代理");
  auto browser = findEdgePath();
  if (!browser.ok()) return browser.error();
  fs::path profile = fs::path(defaultDataDir(appmeta::kAppName)) / "browser-test-profile";
  std::error_code ec;
  fs::create_directories(profile, ec);
  // Replacing the permissions leaves the profile folder readable and writable by its owner alone.
  if (!ec) fs::permissions(profile, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return base::Wrap("创建测试浏览器用户目录失败", base::Error(ec.message()));
  // Checked after the folder work and before the launch, so a cancelled call starts no browser.
  if (auto err = ctx.Err()) return *err;
  platform::LaunchOptions options{browser.value(),
                                  {"--user-data-dir=" + profile.string(),
                                   std::string("--proxy-server=http://") + singbox::kHTTPAddress,
                                   "--no-first-run", "--new-window", options_.testPageURL}};
  if (auto s = platform::LaunchDetached(options); !s.ok()) {
    // The launcher's error text goes through runtime redaction before it is appended to the user
    // sentence.
    return base::Error(std::string(appmeta::Texts().browserStartFailed) +
                       redact::sanitizeRuntimeText(s.error().text()));
  }
  return base::Ok();
}

}  // namespace zantrivola::runner
