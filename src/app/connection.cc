// The one-click connection and the operations that drive the runner directly.
#include <cstdint>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/user_messages.h"
#include "base/log.h"
#include "base/text.h"

namespace zantrivola::app {
namespace {

constexpr std::string_view kModeTun = "tun";
constexpr std::string_view kModeLocalProxy = "local_proxy";
constexpr std::string_view kStateTun = "connected_tun";
constexpr std::string_view kStateLocal = "connected_local";

base::Error Sentence(std::string_view s) { return base::Error(std::string(s)); }

}  // namespace

// A start's own cancellable context, registered for its life so that a stop-everything (tray
// disconnect, quit, shutdown) can cut it short. It is registered before the start waits for
// the connection lock, so a stop that comes later also cancels a start that is still queued.
class App::StartScope {
 public:
  explicit StartScope(App& app) : app_(app), ctx_(app.appContext().WithCancel()) {
    std::lock_guard lock(app_.inflightMu_);
    it_ = app_.inflight_.insert(app_.inflight_.end(), ctx_);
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

 private:
  App& app_;
  base::Context ctx_;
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
  const std::string proxyMode = mode == kModeTun ? settings_->Load().ProxyMode : "global";
  return singbox::GenerateDraftWithModeAndProxyMode(sub->Nodes, nodeId, mode, proxyMode,
                                                    configOptions_);
}

base::Result<singbox::Draft> App::GenerateSingBoxDraft(std::string_view nodeId) {
  return generateSingBoxDraft(appContext(), nodeId, kModeLocalProxy);
}

Reported<runner::ConnectionStatus> App::Connect(std::string_view nodeId) {
  PublishOnExit publish(*this);
  Reported<runner::ConnectionStatus> result;
  {
    StartScope scope(*this);
    std::lock_guard lock(connectionMu_);
    result = connectLocked(scope.ctx(), nodeId);
  }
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
                                                      std::string_view nodeId) {
  runner::ConnectionStatus first = runner_->ConnectionStatus();
  if (first.State == kStateTun) return {std::move(first), base::Ok()};
  if (first.State == kStateLocal) return {std::move(first), Sentence(kMsgLocalProxyRunning)};
  if (base::TrimSpace(nodeId).empty()) return {std::move(first), Sentence(kMsgSelectNode)};

  const runner::TunEnvironmentStatus env = runner_->TunEnvironmentStatus();
  if (!env.IsAdmin) return {std::move(first), Sentence(kMsgNeedAdmin)};
  if (!env.CoreInstalled) return {std::move(first), Sentence(kMsgCoreMissing)};

  auto draft = generateSingBoxDraft(ctx, nodeId, kModeTun);
  if (!draft.ok()) return {runner_->ConnectionStatus(), userFacingConnectionError(draft.error())};

  auto started = runner_->StartTun(ctx, *draft);
  if (!started.error.ok()) {
    return {runner_->ConnectionStatus(), userFacingConnectionError(started.error.error())};
  }

  auto tested = runner_->TestTun(ctx);
  if (!tested.error.ok() || !tested.record.Success) {
    // Undo the start: nothing may keep running behind a failed connection. The rollback uses
    // the application's context, since this start's own may be the one that was cancelled.
    (void)runner_->StopTun(appContext());
    (void)runner_->RecoverNetwork(appContext());
    base::Error err = !tested.error.ok()
                          ? userFacingConnectionError(tested.error.error())
                          : base::Error(userFacingConnectivityMessage(tested.record.Message));
    return {runner_->ConnectionStatus(), std::move(err)};
  }

  runner::ConnectionStatus status = runner_->ConnectionStatus();
  status.Message = std::string(kMsgConnected);
  status.Test = tested.record;
  return {std::move(status), base::Ok()};
}

Reported<runner::ConnectionStatus> App::Disconnect() {
  PublishOnExit publish(*this);
  std::lock_guard lock(connectionMu_);
  runner::ConnectionStatus first = runner_->ConnectionStatus();
  if (first.State == kStateLocal) return {std::move(first), Sentence(kMsgStopLocalProxyInAdvanced)};

  auto stopped = runner_->StopTun(appContext());
  if (!stopped.error.ok()) {
    return {runner_->ConnectionStatus(), userFacingConnectionError(stopped.error.error())};
  }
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
  std::lock_guard lock(connectionMu_);
  if (!runner_->IsRunAsAdmin()) return {runner_->TunStatus(), Sentence(kMsgNeedAdmin)};
  auto draft = generateSingBoxDraft(scope.ctx(), nodeId, kModeTun);
  if (!draft.ok()) return {runner::TunProxyStatus{}, draft.error()};
  return runner_->StartTun(scope.ctx(), *draft);
}

Reported<runner::TunProxyStatus> App::StopTunProxy() {
  PublishOnExit publish(*this);
  std::lock_guard lock(connectionMu_);
  return runner_->StopTun(appContext());
}

runner::TunProxyStatus App::TunProxyStatus() { return runner_->TunStatus(); }

runner::ConnectionStatus App::ConnectionStatus() { return runner_->ConnectionStatus(); }

StatusSet App::RuntimeStatus(std::string_view revision) {
  StatusSet set;
  set.LocalProxy = runner_->Status();
  set.TunProxy = runner_->TunStatus();
  set.TunEnvironment = runner_->TunEnvironmentStatus();
  set.Connection = runner_->ConnectionStatus();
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
  PublishOnExit publish(*this);
  StartScope scope(*this);
  std::lock_guard lock(connectionMu_);
  auto draft = generateSingBoxDraft(scope.ctx(), nodeId, kModeLocalProxy);
  if (!draft.ok()) return {runner::LocalProxyStatus{}, draft.error()};
  return runner_->Start(scope.ctx(), *draft);
}

Reported<runner::LocalProxyStatus> App::StopLocalProxy() {
  PublishOnExit publish(*this);
  std::lock_guard lock(connectionMu_);
  return runner_->Stop(appContext());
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
  return {runner_->RecoverNetwork(appContext()), base::Ok()};
}

std::string App::GetProxyMode() { return settings_->Load().ProxyMode; }

Reported<std::string> App::SetProxyMode(std::string_view mode) {
  // Under the connection lock, so no connection can start between the check and the write.
  std::lock_guard lock(connectionMu_);
  std::string current = GetProxyMode();
  if (runner_->ConnectionStatus().Running) {
    return {std::move(current), Sentence(kMsgDisconnectBeforeModeSwitch)};
  }
  auto stored = settings_->SetProxyMode(mode);
  if (!stored.status.ok()) return {std::move(current), stored.status.error()};
  return {stored.settings.ProxyMode, base::Ok()};
}

}  // namespace zantrivola::app
