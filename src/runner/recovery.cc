// TUN environment status and the network recovery.
#include <chrono>

#include "singbox/redact.h"
#include "platform/system.h"
#include "runner/checks.h"
#include "runner/runner.h"
#include "runner/runner_internal.h"

namespace zantrivola::singbox {

FlushOutcome defaultRunFlushDNS(platform::Launcher& launcher, const base::Context& ctx) {
  auto run = platform::FlushDNS(launcher, ctx);
  FlushOutcome out{std::move(run.output), base::Ok()};
  if (run.error) out.error = *run.error;
  return out;
}

singbox::TunEnvironmentStatus Runner::TunEnvironmentStatus() {
  singbox::TunEnvironmentStatus s;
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
  if (TunStatus().Running) return {false, "请先停止 TUN 后再恢复网络"};
  auto flushCtx = ctx.WithTimeout(std::chrono::seconds(8));
  FlushOutcome out = env_->FlushDNS(*st_->launcher, flushCtx);
  if (flushCtx.Done()) return {false, "恢复网络超时，请稍后重试或重启电脑。"};
  if (!out.error.ok()) {
    std::string detail = sanitizeRuntimeText(out.output);
    if (detail.empty()) detail = sanitizeRuntimeText(out.error.error().text());
    return {false, "恢复网络失败: " + detail};
  }
  return {true, "DNS 缓存已刷新，如网络仍异常请重启电脑。"};
}

}  // namespace zantrivola::singbox
