// The one-click connection and the operations that drive the runner directly.
#include <optional>
#include <cstdint>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/user_messages.h"
#include "base/log.h"
#include "base/text.h"
#include "killswitch/killswitch.h"
#include "killswitch/plan.h"

namespace zantrivola::app {
namespace {

constexpr std::string_view kModeTun = "tun";
constexpr std::string_view kModeLocalProxy = "local_proxy";
constexpr std::string_view kStateTun = "connected_tun";
constexpr std::string_view kStateLocal = "connected_local";

base::Error Sentence(std::string_view s) { return base::Error(std::string(s)); }

// The user sentence for a connectivity test that failed or did not succeed.
base::Error FailedTestSentence(const Reported<runner::LocalProxyTestResult>& tested) {
  return !tested.error.ok() ? userFacingConnectionError(tested.error.error())
                            : base::Error(userFacingConnectivityMessage(tested.record.Message));
}

}  // namespace

// A start's own cancellable context, registered for its life so that a stop-everything (tray
// disconnect, quit, shutdown) can cut it short. It is registered before the start waits for
// the connection lock, so a stop that comes later also cancels a start that is still queued.
class App::StartScope {
 public:
  explicit StartScope(App& app) : app_(app), ctx_(app.appContext().WithCancel()) {
    std::lock_guard lock(app_.inflightMu_);
    it_ = app_.inflight_.insert(app_.inflight_.end(), ctx_);
    refused_ = app_.shuttingDown_;
  }
  ~StartScope() {
    std::lock_guard lock(app_.inflightMu_);
    app_.inflight_.erase(it_);
  }
  StartScope(const StartScope&) = delete;
  StartScope& operator=(const StartScope&) = delete;

  // The core launched under this context lives until it is cancelled; after the scope ends
  // only the application's end cancels it.
  const base::Context& ctx() const { return ctx_; }
  // True when the application is shutting down: the start answers at once and starts nothing
  // (the check and the shutdown's cancel pass under one lock, so no start slips between).
  bool refused() const { return refused_; }

 private:
  App& app_;
  base::Context ctx_;
  bool refused_ = false;
  std::list<base::Context>::iterator it_;
};

// Declared first in an operation, so it runs after the operation's locks are released: the
// host and the tray are told what the operation left, success or failure.
class App::PublishOnExit {
 public:
  explicit PublishOnExit(App& app) : app_(app) {}
  ~PublishOnExit() { app_.publishStatus(); }
  PublishOnExit(const PublishOnExit&) = delete;
  PublishOnExit& operator=(const PublishOnExit&) = delete;

 private:
  App& app_;
};

base::Result<singbox::Draft> App::generateSingBoxDraft(const base::Context& ctx,
                                                       std::string_view nodeId,
                                                       std::string_view mode) {
  auto session = auth_->CurrentSession(ctx);
  if (!session.ok()) return session.error();
  // The nodes are fetched anew every time: a draft must never run a stale share link.
  auto sub = subscribe_->FetchSubscription(ctx, *session);
  if (!sub.ok()) return sub.error();
  if (sub->NodeSyncFailed) {
    return base::Error(sub->NodeSyncError.empty() ? std::string(kMsgNodeSyncFailed)
                                                  : sub->NodeSyncError);
  }
  const settings::Settings stored = settings_->Load();
  const std::string proxyMode = mode == kModeTun ? stored.ProxyMode : "global";
  singbox::ConfigOptions options = configOptions_;
  if (mode == kModeTun && stored.KillSwitch) {
    // The block lets out only the tunnel and packets with the core's mark.
    options.tunInterfaceName = std::string(killswitch::kTunInterface);
    options.defaultMark = killswitch::CoreMark();
  }
  return singbox::GenerateDraftWithModeAndProxyMode(sub->Nodes, nodeId, mode, proxyMode, options);
}

base::Result<singbox::Draft> App::GenerateSingBoxDraft(std::string_view nodeId) {
  return generateSingBoxDraft(appContext(), nodeId, kModeLocalProxy);
}

Reported<runner::ConnectionStatus> App::Connect(std::string_view nodeId) {
  PublishOnExit publish(*this);
  Reported<runner::ConnectionStatus> result;
  std::optional<singbox::Draft> launched;
  {
    StartScope scope(*this);
    if (scope.refused()) return {runner_->ConnectionStatus(), Sentence(kMsgShuttingDown)};
    // A connect while restarting (or after giving up) starts afresh: the healing ends first.
    const bool interrupted = healer_->DisarmIfHealing();
    std::lock_guard lock(connectionMu_);
    if (interrupted) (void)runner_->StopAll(appContext());
    result = connectLocked(scope.ctx(), nodeId, launched);
    // Armed under the lock, so a stop that comes after disarms it once it holds the lock.
    if (result.error.ok() && launched) healer_->Arm({std::string(kModeTun), std::move(*launched)});
  }
  if (!result.error.ok() && !runner_->ConnectionStatus().Running) {
    healer_->Disarm();
  }
  publishStatus();
  if (result.error.ok() && !result.record.Node.ID.empty()) {
    // The node a start at login connects to: the one that runs (a connect while connected
    // answers the running connection, whatever node it named).
    if (base::Status kept = settings_->SetLastNodeId(result.record.Node.ID); !kept.ok()) {
      base::Log("zantrivola keep last node failed: " + kept.error().text());
    }
  } else if (!result.error.ok()) {
    notifyWhileHidden(result.error.error().text());
  }
  return result;
}

Reported<runner::ConnectionStatus> App::connectLocked(const base::Context& ctx,
                                                      std::string_view nodeId,
                                                      std::optional<singbox::Draft>& launched) {
  runner::ConnectionStatus first = runner_->ConnectionStatus();
  if (first.State == kStateTun) return {std::move(first), base::Ok()};
  if (first.State == kStateLocal) return {std::move(first), Sentence(kMsgLocalProxyRunning)};
  if (base::TrimSpace(nodeId).empty()) return {std::move(first), Sentence(kMsgSelectNode)};

  const runner::TunEnvironmentStatus env = runner_->TunEnvironmentStatus();
  if (!env.IsAdmin) return {std::move(first), Sentence(kMsgNeedAdmin)};
  if (!env.CoreInstalled) return {std::move(first), Sentence(kMsgCoreMissing)};

  // While our block stands without a tunnel, reconnecting to the same node runs the last
  // working document again: the panel is not asked.
  const bool wasBlocking = killSwitchBlocking();
  std::optional<singbox::Draft> kept;
  if (wasBlocking) {
    std::lock_guard lock(killMu_);
    if (lastWorkingDraft_ && lastWorkingDraft_->Node.ID == base::TrimSpace(nodeId)) {
      kept = lastWorkingDraft_;
    }
  }
  auto draft =
      kept ? base::Result<singbox::Draft>(*kept) : generateSingBoxDraft(ctx, nodeId, kModeTun);
  if (!draft.ok()) return {runner_->ConnectionStatus(), userFacingConnectionError(draft.error())};

  // Armed before the core starts, so not one packet of the new connection leaves beside it.
  // A document without the mark cannot run behind a block, so with the switch off any block
  // left standing goes first.
  const bool protect = settings_->Load().KillSwitch;
  if (protect) {
    if (base::Status armed = armKillSwitch(ctx); !armed.ok()) {
      return {runner_->ConnectionStatus(), Sentence(kMsgKillSwitchArmFailed)};
    }
  } else {
    (void)disarmKillSwitch();
  }
  // A connection that does not come up is abandoned, and the block armed for it goes with it;
  // a block that stood before (the tunnel broke) stays until the user lifts it.
  auto abandon = [&] {
    if (protect && !wasBlocking) (void)disarmKillSwitch();
  };

  auto started = runner_->StartTun(ctx, *draft);
  if (!started.error.ok()) {
    abandon();
    return {runner_->ConnectionStatus(), userFacingConnectionError(started.error.error())};
  }

  // Once the tunnel's interface exists, the block names it again where it matches the interface
  // by its identity, which it could not before the core made it.
  if (protect && killswitch::RearmWhenTunnelExists()) (void)armKillSwitch(ctx);

  auto tested = runner_->TestTun(ctx);
  if (!tested.error.ok() || !tested.record.Success) {
    // Undo the start: nothing may keep running behind a failed connection. The rollback uses
    // the application's context, since this start's own may be the one that was cancelled.
    (void)runner_->StopTun(appContext());
    abandon();
    (void)runner_->RecoverNetwork(appContext());
    return {runner_->ConnectionStatus(), FailedTestSentence(tested)};
  }

  {
    std::lock_guard lock(killMu_);
    lastWorkingDraft_ = *draft;
  }
  runner::ConnectionStatus status = runner_->ConnectionStatus();
  status.Message = std::string(kMsgConnected);
  status.Test = tested.record;
  launched = std::move(*draft);
  return {std::move(status), base::Ok()};
}

Reported<runner::ConnectionStatus> App::Disconnect() {
  // Before the lock: a restart in progress holds it and is cut short by this.
  healer_->Disarm(kModeTun);
  Reported<runner::ConnectionStatus> result = disconnect();
  publishStatus();
  return result;
}

Reported<runner::ConnectionStatus> App::disconnect() {
  std::lock_guard lock(connectionMu_);
  // Again under the lock: a connect that finished meanwhile armed the healing under it.
  healer_->Disarm(kModeTun);
  runner::ConnectionStatus first = runner_->ConnectionStatus();
  if (first.State == kStateLocal) return {std::move(first), Sentence(kMsgStopLocalProxyInAdvanced)};

  auto stopped = runner_->StopTun(appContext());
  if (!stopped.error.ok()) {
    return {runner_->ConnectionStatus(), userFacingConnectionError(stopped.error.error())};
  }
  // The connection is no longer wanted: the block goes with it.
  (void)disarmKillSwitch();
  // Recover even when nothing ran: a crashed earlier connection may have left the DNS cache stale.
  const runner::NetworkRecoveryResult recovered = runner_->RecoverNetwork(appContext());

  runner::ConnectionStatus status = runner_->ConnectionStatus();
  status.Message = std::string(kMsgDisconnected);
  if (!recovered.Success && !recovered.Message.empty()) {
    status.Message = std::string(kMsgDisconnectedRecoveryFailed);
  }
  return {std::move(status), base::Ok()};
}

Reported<runner::TunProxyStatus> App::StartTunProxy(std::string_view nodeId) {
  PublishOnExit publish(*this);
  StartScope scope(*this);
  if (scope.refused()) return {runner_->TunStatus(), Sentence(kMsgShuttingDown)};
  std::lock_guard lock(connectionMu_);
  if (!runner_->IsRunAsAdmin()) return {runner_->TunStatus(), Sentence(kMsgNeedAdmin)};
  auto draft = generateSingBoxDraft(scope.ctx(), nodeId, kModeTun);
  if (!draft.ok()) return {runner::TunProxyStatus{}, draft.error()};
  return runner_->StartTun(scope.ctx(), *draft);
}

Reported<runner::TunProxyStatus> App::StopTunProxy() {
  healer_->Disarm(kModeTun);
  PublishOnExit publish(*this);
  std::lock_guard lock(connectionMu_);
  return runner_->StopTun(appContext());
}

runner::TunProxyStatus App::TunProxyStatus() { return runner_->TunStatus(); }

runner::ConnectionStatus App::ConnectionStatus() {
  runner::ConnectionStatus status = healer_->Apply(runner_->ConnectionStatus());
  if (status.State != kStateTun && status.State != "reconnecting" && killSwitchBlocking()) {
    status.Message = std::string(kMsgKillSwitchBlocking);
  }
  return status;
}

StatusSet App::RuntimeStatus(std::string_view revision) {
  StatusSet set;
  set.LocalProxy = runner_->Status();
  set.TunProxy = runner_->TunStatus();
  set.TunEnvironment = runner_->TunEnvironmentStatus();
  set.Connection = ConnectionStatus();
  set.Revision = statusRevisions_.Of(set.RecordsText());
  set.Unchanged = revision == set.Revision;
  return set;
}

void App::publishStatus() {
  WindowHost* host = host_.load();
  if (host == nullptr) return;
  const StatusSet set = RuntimeStatus("");
  // Revisions count up. The posts (which return at once) leave under the lock, in the order of
  // their revisions: a set read on a slower thread never follows a newer one to the page.
  std::lock_guard lock(pushedMu_);
  const std::uint64_t revision = std::stoull(set.Revision);
  if (revision <= pushedRevision_) return;
  pushedRevision_ = revision;
  host->PushStatus(set.ToJSON().dump());
  showStatusInTray(set.Connection);
}

Reported<runner::LocalProxyStatus> App::StartLocalProxy(std::string_view nodeId) {
  Reported<runner::LocalProxyStatus> result;
  std::optional<singbox::Draft> launched;
  {
    StartScope scope(*this);
    if (scope.refused()) return {runner_->Status(), Sentence(kMsgShuttingDown)};
    const bool interrupted = healer_->DisarmIfHealing();
    std::lock_guard lock(connectionMu_);
    if (interrupted) (void)runner_->StopAll(appContext());
    auto draft = generateSingBoxDraft(scope.ctx(), nodeId, kModeLocalProxy);
    if (!draft.ok()) {
      result = {runner::LocalProxyStatus{}, draft.error()};
    } else {
      result = runner_->Start(scope.ctx(), *draft);
      if (result.error.ok()) launched = std::move(*draft);
    }
  }
  if (launched) {
    healer_->Arm({std::string(kModeLocalProxy), std::move(*launched)});
  } else if (!runner_->ConnectionStatus().Running) {
    healer_->Disarm();
  }
  publishStatus();
  return result;
}

Reported<runner::LocalProxyStatus> App::StopLocalProxy() {
  healer_->Disarm(kModeLocalProxy);
  Reported<runner::LocalProxyStatus> result;
  {
    std::lock_guard lock(connectionMu_);
    result = runner_->Stop(appContext());
  }
  publishStatus();
  return result;
}

runner::LocalProxyStatus App::LocalProxyStatus() { return runner_->Status(); }

Reported<runner::LocalProxyTestResult> App::TestLocalProxy() { return runner_->Test(appContext()); }

base::Status App::OpenProxyTestBrowser() { return runner_->OpenProxyTestBrowser(appContext()); }

bool App::IsRunAsAdmin() { return runner_->IsRunAsAdmin(); }

runner::TunEnvironmentStatus App::TunEnvironmentStatus() { return runner_->TunEnvironmentStatus(); }

Reported<runner::LocalProxyTestResult> App::TestTunConnectivity() {
  return runner_->TestTun(appContext());
}

Reported<runner::NetworkRecoveryResult> App::RecoverNetwork() {
  PublishOnExit publish(*this);
  // The user takes the network back: a block without a tunnel goes (a running tunnel keeps
  // its block, and the recovery refuses while it runs).
  if (!runner_->TunStatus().Running) (void)disarmKillSwitch();
  healer_->ClearGivenUp();
  return {runner_->RecoverNetwork(appContext()), base::Ok()};
}

// --- the kill switch ---

base::Status App::armKillSwitch(const base::Context& ctx) {
  if (!blocker_) return base::Error("kill switch is not available");
  killswitch::ArmRequest request;
  request.tunInterface = std::string(killswitch::kTunInterface);
  request.corePath = runner_->CorePath();
  if (!panelBaseUrl_.empty()) {
    // Without the panel's addresses a connect to another node could not fetch the
    // subscription; the block itself still stands.
    auto panel = killswitch::ResolvePanel(panelBaseUrl_);
    if (panel.ok()) {
      request.allow = std::move(*panel);
    } else {
      base::Log("zantrivola kill switch: " + panel.error().text());
    }
  }
  // Arming replaces any block left standing, so there is nothing left to look for.
  std::call_once(leftoverLooked_, [] {});
  base::Status armed = blocker_->Arm(ctx, request);
  if (!armed.ok()) {
    base::Log("zantrivola kill switch arm failed: " + armed.error().text());
    return armed;
  }
  std::lock_guard lock(killMu_);
  killArmed_ = true;
  return base::Ok();
}

base::Status App::disarmKillSwitch() {
  adoptLeftoverBlock();
  {
    std::lock_guard lock(killMu_);
    if (!killArmed_) return base::Ok();
  }
  base::Status lifted = blocker_->Disarm(appContext());
  if (!lifted.ok()) {
    base::Log("zantrivola kill switch disarm failed: " + lifted.error().text());
    return lifted;
  }
  std::lock_guard lock(killMu_);
  killArmed_ = false;
  return base::Ok();
}

bool App::killSwitchBlocking() {
  adoptLeftoverBlock();
  {
    std::lock_guard lock(killMu_);
    if (!killArmed_) return false;
  }
  return !runner_->TunStatus().Running;
}

void App::adoptLeftoverBlock() {
  std::call_once(leftoverLooked_, [this] {
    if (!blocker_) return;
    auto armed = blocker_->Armed(appContext());
    // No helper (a user outside the administrators' group) means no block of ours either.
    if (!armed.ok() || !*armed) return;
    std::lock_guard lock(killMu_);
    killArmed_ = true;
  });
}

KillSwitchStatus App::GetKillSwitch() {
  adoptLeftoverBlock();
  KillSwitchStatus out;
  out.Enabled = settings_->Load().KillSwitch;
  bool armed = false;
  {
    std::lock_guard lock(killMu_);
    armed = killArmed_;
  }
  const bool tunnel = runner_->TunStatus().Running;
  out.Blocking = armed && !tunnel;
  if (out.Blocking) {
    out.Message = std::string(kMsgKillSwitchBlocking);
  } else if (!out.Enabled) {
    out.Message = std::string(kMsgKillSwitchOff);
  } else if (armed) {
    out.Message = std::string(kMsgKillSwitchActive);
  } else {
    out.Message = std::string(tunnel ? kMsgKillSwitchNextConnect : kMsgKillSwitchReady);
  }
  return out;
}

Reported<KillSwitchStatus> App::SetKillSwitch(std::string_view on) {
  bool value = false;
  if (on == "true") {
    value = true;
  } else if (on != "false") {
    return {GetKillSwitch(), base::Error("switch value must be \"true\" or \"false\"")};
  }
  base::Status kept = settings_->SetKillSwitch(value);
  if (!kept.ok()) return {GetKillSwitch(), kept};
  // Off gives the network back at once, whatever runs.
  base::Status lifted = value ? base::Ok() : disarmKillSwitch();
  return {GetKillSwitch(), lifted};
}

std::string App::GetProxyMode() { return settings_->Load().ProxyMode; }

Reported<std::string> App::SetProxyMode(std::string_view mode) {
  // Under the connection lock, so no connection can start between the check and the write.
  std::lock_guard lock(connectionMu_);
  std::string current = GetProxyMode();
  if (runner_->ConnectionStatus().Running || healer_->Wanted()) {
    return {std::move(current), Sentence(kMsgDisconnectBeforeModeSwitch)};
  }
  auto stored = settings_->SetProxyMode(mode);
  if (!stored.status.ok()) return {std::move(current), stored.status.error()};
  return {stored.settings.ProxyMode, base::Ok()};
}

// --- healing: the healer's work on the runner ---

void App::setHealingOptions(HealingOptions options) {
  healer_->Stop();
  healer_ = makeHealer(std::move(options));
}

std::unique_ptr<Healer> App::makeHealer(HealingOptions options) {
  HealingHooks hooks;
  hooks.restart = [this](const base::Context& ctx, const WantedConnection& w) {
    return restartWanted(ctx, w);
  };
  hooks.probe = [this](const base::Context& ctx, const WantedConnection& w) {
    return probeWanted(ctx, w);
  };
  hooks.giveUp = [this](const WantedConnection& w) { giveUpWanted(w); };
  hooks.changed = [this] { publishStatus(); };
  hooks.tell = [this](const std::string& sentence) {
    // Given up behind the kill switch, what matters most is that the network is blocked.
    const bool blocked = sentence != kMsgReconnected && killSwitchBlocking();
    notifyWhileHidden(blocked ? std::string(kMsgKillSwitchBlocking) : sentence);
  };
  hooks.endedCause = [this] { return endedCause(); };
  return std::make_unique<Healer>(std::move(options), std::move(hooks), appContext());
}

base::Status App::restartWanted(const base::Context& ctx, const WantedConnection& wanted) {
  std::lock_guard lock(connectionMu_);
  // Checked under the lock: a Disconnect cancels first and locks second, so a restart that
  // gets here after it starts nothing.
  if (auto err = ctx.Err()) return *err;
  // A core that still runs (its probe failed) goes first; a stop asked for is no ending.
  if (base::Status stopped = runner_->StopAll(appContext()); !stopped.ok()) return stopped;
  if (wanted.mode != kModeTun) {
    auto started = runner_->Start(ctx, wanted.draft);
    return started.error;
  }
  // Judged as Connect judges a start: the core's verdict, then the connectivity test.
  auto started = runner_->StartTun(ctx, wanted.draft);
  if (!started.error.ok()) return userFacingConnectionError(started.error.error());
  auto tested = runner_->TestTun(ctx);
  if (tested.error.ok() && tested.record.Success) return base::Ok();
  (void)runner_->StopTun(appContext());
  (void)runner_->RecoverNetwork(appContext());
  return FailedTestSentence(tested);
}

base::Status App::probeWanted(const base::Context& ctx, const WantedConnection& wanted) {
  auto tested = wanted.mode == kModeTun ? runner_->TestTun(ctx) : runner_->Test(ctx);
  if (tested.error.ok() && tested.record.Success) return base::Ok();
  return FailedTestSentence(tested);
}

void App::giveUpWanted(const WantedConnection& wanted) {
  std::lock_guard lock(connectionMu_);
  // The user may have connected anew since the healer let go: that connection stays.
  if (healer_->Wanted()) return;
  if (wanted.mode == kModeTun) {
    // As a failed Connect leaves it: nothing running, the network recovered.
    (void)runner_->StopTun(appContext());
    (void)runner_->RecoverNetwork(appContext());
  } else {
    (void)runner_->Stop(appContext());
  }
}

std::string App::endedCause() {
  std::string cause = "sing-box 意外退出";
  const std::vector<std::string> lines = runner_->LastOutput();
  if (!lines.empty()) cause += "（" + lines.back() + "）";
  return cause;
}

}  // namespace zantrivola::app
