// TUN environment status and the network recovery.
#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "redact/redact.h"
#include "platform/system.h"
#include "runner/checks.h"
#include "runner/runner.h"
#include "runner/runner_internal.h"

#ifndef _WIN32
#include <net/if.h>
#endif

namespace zantrivola::runner {

#ifndef _WIN32
namespace {

// A core that is killed leaves its rules (kCoreRuleFirst..kCoreRuleLast), and IPv6 stays
// unreachable.
constexpr const char* kRecoveryInterface = "zantrivola-rec";

bool coreRulesLeft() {
  auto priorities = platform::PolicyRulePriorities();
  if (!priorities) return false;
  for (int p : *priorities) {
    if (p >= kCoreRuleFirst && p <= kCoreRuleLast) return true;
  }
  return false;
}

// Removes the rules a killed core left, with the rights the core has (the client may have none):
// the core, started with a TUN of the same rule range, first clears that range and, asked to
// stop, removes what it added. No DNS change, nothing else touched.
base::Status removeLeftoverCoreRules(platform::Launcher& launcher, const base::Context& ctx,
                                     const std::string& corePath,
                                     const std::filesystem::path& dir) {
  if (!coreRulesLeft()) return base::Ok();
  const base::JSON document = {
      {"log", {{"level", "warn"}}},
      {"inbounds", base::JSON::array({{{"type", "tun"},
                                       {"tag", "recover"},
                                       {"interface_name", kRecoveryInterface},
                                       {"address", base::JSON::array({"172.19.255.253/30"})},
                                       {"auto_route", true},
                                       {"dns_mode", "disabled"}}})},
      {"outbounds", base::JSON::array({{{"type", "direct"}, {"tag", "direct"}}})},
      {"route", {{"auto_detect_interface", true}}}};
  const std::filesystem::path file = dir / "recover-rules.json";
  if (auto s = base::MkdirAllPrivate(dir); !s.ok()) return s;
  if (auto s = base::WritePrivateFile(file.string(), document.dump(2)); !s.ok()) return s;
  platform::LaunchOptions options{corePath, {"run", "-c", file.string()}, dir.string()};
  options.guarded = true;
  hideCommandWindow(options);
  auto launched = launcher.Launch(options);
  if (!launched.ok()) return launched.error();
  platform::Child& core = *launched.value();
  // Asked to stop before its signal handling is set up, the core would end without cleaning:
  // wait for its interface, which comes up before the rules are replaced.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::if_nametoindex(kRecoveryInterface) == 0 && !core.Exited() && !ctx.Done() &&
         std::chrono::steady_clock::now() < until) {
    (void)core.Wait(ctx.WithTimeout(std::chrono::milliseconds(20)));
  }
  if (!core.Terminate() || !core.Wait(ctx.WithTimeout(std::chrono::seconds(3))).ok()) {
    (void)core.Kill();
    (void)core.Wait(base::Context::Background().WithTimeout(std::chrono::seconds(3)));
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (coreRulesLeft()) return base::Error("sing-box 未能移除遗留的路由规则");
  return base::Ok();
}

}  // namespace
#endif

FlushOutcome defaultRunFlushDNS(platform::Launcher& launcher, const base::Context& ctx) {
  auto run = platform::FlushDNS(launcher, ctx);
  FlushOutcome out{std::move(run.output), base::Ok()};
  if (run.error) out.error = *run.error;
  return out;
}

runner::TunEnvironmentStatus Runner::TunEnvironmentStatus() {
  runner::TunEnvironmentStatus s;
  s.IsAdmin = adminCheck();
  s.CoreInstalled = coreInstalled(CorePath());
  s.CanStart = s.IsAdmin && s.CoreInstalled;
  if (!s.IsAdmin) {
    s.Message = kNotAdminText;
  } else if (s.CoreInstalled) {
    s.Message = "TUN 环境已就绪";
  } else {
    s.Message = kCoreMissingText;
  }
  return s;
}

NetworkRecoveryResult Runner::RecoverNetwork(const base::Context& ctx) {
  std::lock_guard startLock(startMu_);
  std::unique_ptr<platform::FileLock> held;
  bool runtimeHeld = false;
  {
    // Our local proxy already holds the folder.
    std::lock_guard lock(st_->mu);
    runtimeHeld = st_->aliveLocked() && st_->runtimeLock != nullptr;
  }
  if (!runtimeHeld) {
    auto locked = lockRuntime();
    if (locked.ok()) held = std::move(*locked);
    runtimeHeld = held != nullptr;
  }
  if (!runtimeHeld) {
    // Another launcher's core runs (or the folder cannot be locked): its rules are its own.
    return flushDNS(ctx);
  }
  return recoverNetworkStartLocked(ctx);
}

NetworkRecoveryResult Runner::recoverNetworkStartLocked(const base::Context& ctx) {
  if (TunStatus().Running) return {false, "请先停止 TUN 后再恢复网络"};
  if (auto s = removeMarkedRules(ctx); !s.ok()) {
    return {false, "恢复网络失败: " + redact::sanitizeRuntimeText(s.error().text())};
  }
  return flushDNS(ctx);
}

NetworkRecoveryResult Runner::flushDNS(const base::Context& ctx) {
  if (TunStatus().Running) return {false, "请先停止 TUN 后再恢复网络"};
  auto flushCtx = ctx.WithTimeout(std::chrono::seconds(8));
  FlushOutcome out = env_->FlushDNS(*st_->launcher, flushCtx);
  if (flushCtx.Done()) return {false, "恢复网络超时，请稍后重试或重启电脑。"};
  if (!out.error.ok()) {
    std::string detail = redact::sanitizeRuntimeText(out.output);
    if (detail.empty()) detail = redact::sanitizeRuntimeText(out.error.error().text());
    return {false, "恢复网络失败: " + detail};
  }
  return {true, "DNS 缓存已刷新，如网络仍异常请重启电脑。"};
}

base::Status Runner::removeMarkedRules(const base::Context& ctx) {
  std::string marker;
  {
    std::lock_guard lock(st_->mu);
    marker = st_->runtimeFileLocked(kTunMarkerName);
  }
  std::error_code ec;
  if (!std::filesystem::exists(marker, ec)) return base::Ok();
#ifndef _WIN32
  const auto runtimeDir = std::filesystem::path(marker).parent_path();
  if (auto s = removeLeftoverCoreRules(*st_->launcher, ctx, CorePath(), runtimeDir); !s.ok()) {
    return s;
  }
#else
  // The tunnel's routes went with its interface.
  (void)ctx;
#endif
  std::filesystem::remove(marker, ec);
  return base::Ok();
}

}  // namespace zantrivola::runner
