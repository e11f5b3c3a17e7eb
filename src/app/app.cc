#include "app/app.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "app/user_messages.h"
#include "base/log.h"
#include "base/worker_pool.h"
#include "platform/autostart.h"
#include "platform/system.h"
#include "platform/system_events.h"

namespace zantrivola::app {

base::OrderedJSON HomeSnapshot::ToJSON() const {
  return base::OrderedJSON{{"session", Session.ToJSON()},
                           {"subscribe", Subscribe.ToJSON()},
                           {"demoMessage", DemoMessage}};
}

Options DefaultOptions() {
  Options options;
  options.deployment = appmeta::LoadDeployment(appmeta::ExecutableDir());
  options.healing.systemEvents = [] {
    // The core's tunnel is "tun<N>" and its routes live in its own table: no news of ours.
    return platform::NewSystemEventSource(
        {.ignoredInterfacePrefixes = {std::string(kTunInterfacePrefix)},
         .ignoredRouteTables = {kCoreRouteTable}});
  };
  return options;
}

std::unique_ptr<App> NewApp(Options options) {
  const appmeta::Deployment& d = options.deployment;

  api::ClientOptions clientOptions;
  clientOptions.extra_ca_file = d.ca_file;
  auto client = api::NewClient(d.api_base_url, clientOptions);

  auto secrets = options.secrets ? *options.secrets : auth::NewPlatformSecretStore(options.appName);
  auto auth = auth::NewServiceWithSecretStore(options.appName, client, std::move(secrets));
  auto plan = plan::NewService(client);
  auto settings = settings::NewService(options.appName);
  auto subscribe = subscribe::NewService(client);

  const runner::RunnerOptions runnerOptions = runner::runnerOptionsFor(d);
  auto runner = options.corePath.empty() && options.configPath.empty()
                    ? runner::NewRunner(options.appName, runnerOptions, options.runnerEnvironment)
                    : runner::NewRunnerWithPaths(options.corePath, options.configPath,
                                                 runnerOptions, options.runnerEnvironment);

  auto app = std::make_unique<App>(std::move(client), std::move(auth), std::move(plan),
                                   std::move(settings), std::move(subscribe), std::move(runner),
                                   singbox::configOptionsFor(d), std::move(options.trayFactory));
  app->setStartedHidden(options.startedHidden);
  app->setAutostartExecutable(std::move(options.autostartExecutable));
  std::shared_ptr<killswitch::Blocker> blocker = std::move(options.killSwitch);
  if (!blocker) {
    // Beside the packaged core, after beside the program (FindHelper's order).
    const std::string coreDir =
        std::filesystem::path(app->runner().CorePath()).parent_path().string();
    blocker = killswitch::NewSystemBlocker({coreDir});
  }
  app->setKillSwitch(std::move(blocker), d.api_base_url);
  app->setHealingOptions(std::move(options.healing));
  return app;
}

App::App(std::shared_ptr<api::Client> api, std::unique_ptr<auth::Service> auth,
         std::unique_ptr<plan::Service> plan, std::unique_ptr<settings::Service> settings,
         std::unique_ptr<subscribe::Service> subscribe, std::unique_ptr<runner::Runner> runner,
         singbox::ConfigOptions configOptions, TrayFactory trayFactory)
    : api_(std::move(api)),
      auth_(std::move(auth)),
      plan_(std::move(plan)),
      settings_(std::move(settings)),
      subscribe_(std::move(subscribe)),
      runner_(std::move(runner)),
      latency_(std::make_unique<runner::LatencyTester>(
          [r = runner_.get()] { return runner::latencyCorePath(*r); },
          std::filesystem::path(runner_->ConfigPath()).parent_path().string(), runner_->Options(),
          runner_->EnvironmentHandle())),
      configOptions_(std::move(configOptions)),
      trayFactory_(std::move(trayFactory)),
      lifetime_(base::Context::Background().WithCancel()),
      healer_(makeHealer({})) {
  reach_->app = this;
  runner_->onCoreEnded = [reach = reach_] {
    std::lock_guard lock(reach->mu);
    if (reach->app != nullptr) reach->app->onCoreEnded();
  };
}

App::~App() {
  {
    std::lock_guard lock(reach_->mu);
    reach_->app = nullptr;
  }
  healer_->Disarm();
  healer_->Stop();
  // Ends whatever is still bound to the application's lifetime; the runner then reaps its core.
  lifetime_.Cancel();
  latency_->Stop();
  std::lock_guard lock(trayMu_);
  if (tray_) tray_->Stop();
}

// --- account operations ---

std::string App::Ping() { return std::string(kDemoMessage); }

appmeta::Info App::AppInfo() { return appmeta::Current(); }

base::Result<auth::Session> App::Login(std::string_view email, std::string_view password) {
  return auth_->Login(appContext(), email, password);
}

base::Result<auth::Session> App::CurrentSession() { return auth_->CurrentSession(appContext()); }

base::Status App::Logout() { return auth_->Logout(appContext()); }

base::Result<HomeSnapshot> App::GetHomeSnapshot() {
  auto session = auth_->CurrentSession(appContext());
  if (!session.ok()) return session.error();
  HomeSnapshot snapshot;
  auto sub = subscribe_->FetchSubscription(appContext(), *session);
  // Latency results belong to the content they were measured on.
  if (sub.ok() && !sub->NodeSyncFailed) latency_->KeepOnlyContent(runner::contentKeyOf(sub->Nodes));
  snapshot.Subscribe = sub.ok() ? std::move(*sub) : subscribe::FailureSubscription(&sub.error());
  snapshot.Session = std::move(*session);
  snapshot.DemoMessage = std::string(kDemoMessage);
  return snapshot;
}

base::Result<std::vector<plan::StorePlan>> App::GetStorePlans() {
  auto session = auth_->CurrentSession(appContext());
  // A session that cannot be read still lets the guest list through.
  return plan_->FetchStorePlans(appContext(), session.ok() ? *session : auth::Session{});
}

// --- window and tray ---

namespace {

// The texts of the present errors, stop first, joined by a line break; none when both are ok.
base::Status JoinErrors(const base::Status& first, const base::Status& second) {
  if (first.ok()) return second;
  if (second.ok()) return first;
  return base::Error(first.error().text() + "\n" + second.error().text());
}

base::Error WindowNotReady() { return base::Error(std::string(kMsgWindowNotReady)); }

// How long always-on-top stays set after the window is raised.
constexpr std::chrono::milliseconds kRaiseDuration{160};

}  // namespace

void App::setWindowVisible(bool v) {
  std::lock_guard lock(windowMu_);
  windowVisible_ = v;
}

bool App::isWindowVisible() {
  std::lock_guard lock(windowMu_);
  return windowVisible_;
}

void App::setQuitting(bool v) {
  std::lock_guard lock(windowMu_);
  quitting_ = v;
}

bool App::isQuitting() {
  std::lock_guard lock(windowMu_);
  return quitting_;
}

void App::toggleMainWindow() {
  if (isWindowVisible()) {
    (void)HideToTray();
  } else {
    (void)ShowMainWindow();
  }
}

base::Status App::HideToTray() {
  WindowHost* host = host_.load();
  if (host == nullptr) return WindowNotReady();
  host->Hide();
  setWindowVisible(false);
  return base::Ok();
}

base::Status App::ShowMainWindow() {
  WindowHost* host = host_.load();
  if (host == nullptr) return WindowNotReady();
  host->Show();
  host->Unminimise();
  host->SetAlwaysOnTop(true);
  // Raised above everything for a moment only, so the window comes to the front without
  // staying on top; the host outlives every use the app makes of it.
  base::WorkerPool::Shared().Post([host] {
    std::this_thread::sleep_for(kRaiseDuration);
    host->SetAlwaysOnTop(false);
  });
  setWindowVisible(true);
  return base::Ok();
}

base::Status App::stopManagedConnections(const base::Context& ctx, bool recoverNetwork) {
  // Before the lock: a restart in progress holds it and is cut short by this.
  healer_->Disarm();
  // A start still in progress is cancelled rather than waited for; its own rollback runs.
  {
    std::lock_guard lock(inflightMu_);
    for (const base::Context& c : inflight_) c.Cancel();
  }
  std::lock_guard lock(connectionMu_);
  // Again under the lock: a start that finished meanwhile armed the healing under it.
  healer_->Disarm();
  const runner::ConnectionStatus before = runner_->ConnectionStatus();
  base::Status stopped = runner_->StopAll(ctx);
  // Stopping everything is the user giving up the connection: the block goes too.
  if (stopped.ok()) (void)disarmKillSwitch();
  base::Status recovered;
  if (recoverNetwork && before.State == "connected_tun") {
    // The recovery reports every outcome in its record; a failed one becomes this step's
    // recovery error so the tray's caller learns the network may still be broken.
    const runner::NetworkRecoveryResult result = runner_->RecoverNetwork(ctx);
    if (!result.Success) recovered = base::Error(result.Message);
  }
  publishStatus();
  return JoinErrors(stopped, recovered);
}

base::Status App::TrayDisconnect() {
  base::Status stopped = stopManagedConnections(appContext(), true);
  publishStatus();
  return stopped;
}

base::Status App::TrayQuit() {
  setQuitting(true);
  base::Status stopped = stopManagedConnections(appContext(), true);
  {
    std::lock_guard lock(trayMu_);
    if (tray_) tray_->Stop();
  }
  WindowHost* host = host_.load();
  if (host != nullptr) {
    host->Quit();
    return stopped;
  }
  return JoinErrors(stopped, WindowNotReady());
}

TrayStatus TrayStatusFor(const runner::ConnectionStatus& connection) {
  const std::string name = appmeta::Current().Name;
  if (connection.State == "reconnecting") {
    return {name + " - 正在重新连接",
            connection.Message.empty() ? std::string("正在重新连接…") : connection.Message};
  }
  if (connection.State == "error") {
    return {name + " - 连接已中断",
            connection.Message.empty() ? std::string("连接已中断") : connection.Message};
  }
  return {name, ""};
}

void App::showStatusInTray(const runner::ConnectionStatus& connection) {
  const TrayStatus shown = TrayStatusFor(connection);
  std::lock_guard lock(trayMu_);
  if (tray_) tray_->ShowStatus(shown.tooltip, shown.menuLine);
}

base::Status App::startTray() {
  if (!trayFactory_) return base::Error("tray is not available");
  TrayCallbacks callbacks;
  callbacks.OnToggle = [this] { toggleMainWindow(); };
  callbacks.OnConsole = [this] { (void)ShowMainWindow(); };
  callbacks.OnDisconnect = [this] { (void)TrayDisconnect(); };
  callbacks.OnQuit = [this] { (void)TrayQuit(); };
  auto tray = trayFactory_(std::move(callbacks));
  if (!tray.ok()) return tray.error();
  if (base::Status started = (*tray)->Start(); !started.ok()) return started;
  std::lock_guard lock(trayMu_);
  tray_ = std::move(*tray);
  return base::Ok();
}

void App::OnStartup(WindowHost* host) {
  host_.store(host);
  setWindowVisible(!startedHidden_);
  if (base::Status st = startTray(); !st.ok()) {
    base::Log("zantrivola tray init failed: " + st.error().text());
  }
  // A block left by a run that was killed is ours to show and to lift.
  adoptLeftoverBlock();
  if (startedHidden_) connectAtStart();
}

// --- start at login and notifications ---

namespace {

base::Result<bool> ParseSwitch(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return base::Error("switch value must be \"true\" or \"false\"");
}

}  // namespace

StartupSettings App::GetStartupSettings() {
  StartupSettings out;
  out.LaunchAtLogin = platform::AutostartEnabled(appName_);
  out.ConnectAtStart = settings_->Load().ConnectAtStart;
  return out;
}

Reported<StartupSettings> App::SetLaunchAtLogin(std::string_view on) {
  auto value = ParseSwitch(on);
  if (!value.ok()) return {GetStartupSettings(), value.error()};
  std::string exe = autostartExecutable_;
  if (exe.empty()) {
    auto path = platform::ExecutablePath();
    if (!path.ok()) return {GetStartupSettings(), path.error()};
    exe = *path;
  }
  if (base::Status st = platform::SetAutostart(appName_, *value, exe); !st.ok()) {
    return {GetStartupSettings(), st.error()};
  }
  base::Status kept = settings_->SetLaunchAtLogin(*value);
  return {GetStartupSettings(), kept};
}

Reported<StartupSettings> App::SetConnectAtStart(std::string_view on) {
  auto value = ParseSwitch(on);
  if (!value.ok()) return {GetStartupSettings(), value.error()};
  base::Status kept = settings_->SetConnectAtStart(*value);
  return {GetStartupSettings(), kept};
}

void App::notifyWhileHidden(const std::string& sentence) {
  if (sentence.empty() || isWindowVisible()) return;
  if (WindowHost* host = host_.load()) host->Notify(sentence);
}

void App::connectAtStart() {
  const settings::Settings s = settings_->Load();
  if (!s.ConnectAtStart || s.LastNodeId.empty()) return;
  if (!runner_->IsRunAsAdmin()) {
    base::Log("zantrivola connect at start skipped: TUN is not allowed for this user");
    return;
  }
  // Connect reports its own outcome while the window is hidden; a success at start-up too.
  auto connected = Connect(s.LastNodeId);
  if (connected.error.ok()) notifyWhileHidden(std::string(kMsgConnected));
}

void App::onCoreEnded() {
  // A wanted connection is started again; the healer tells what becomes of it.
  if (healer_->CoreEnded()) {
    publishStatus();
    return;
  }
  publishStatus();
  // What the home page shows once its poll sees the core gone (the kill switch's sentence
  // while its block stands).
  notifyWhileHidden(ConnectionStatus().Message);
}

bool App::OnBeforeClose() {
  if (isQuitting()) return false;
  if (WindowHost* host = host_.load()) host->Hide();
  setWindowVisible(false);
  return true;
}

void App::OnShutdown() {
  {
    // Nothing is told to the user any more: the host is going away.
    std::lock_guard lock(reach_->mu);
    reach_->app = nullptr;
  }
  // A pending restart or probe ends here, and nothing heals once the host is going away.
  healer_->Disarm();
  healer_->Stop();
  {
    std::lock_guard lock(inflightMu_);
    shuttingDown_ = true;
    for (const base::Context& c : inflight_) c.Cancel();
  }
  {
    std::lock_guard lock(connectionMu_);
    // A forced stop whose recovery failed leaves the marker: the next start recovers. A quit
    // lifts the block as a disconnect does; only a killed client leaves it standing.
    if (base::Status s = runner_->StopAll(appContext()); !s.ok()) {
      base::Log("zantrivola shutdown stop: " + s.error().text());
    } else {
      (void)disarmKillSwitch();
    }
  }
  latency_->Stop();
  std::lock_guard lock(trayMu_);
  if (tray_) tray_->Stop();
}

void App::OnSecondLaunch() {
  if (base::Status st = ShowMainWindow(); !st.ok()) {
    base::Log("zantrivola second instance wake failed: " + st.error().text());
  }
}

// --- node latency ---

base::Result<std::vector<runner::NodeLatency>> App::TestNodeLatencies(std::string_view nodeIds) {
  auto session = auth_->CurrentSession(appContext());
  if (!session.ok()) return session.error();
  // Fetched as a connection fetches it: the test runs the links the panel hands out now.
  auto sub = subscribe_->FetchSubscription(appContext(), *session);
  if (!sub.ok()) return sub.error();
  if (sub->NodeSyncFailed) {
    return base::Error(sub->NodeSyncError.empty() ? std::string(kMsgNodeSyncFailed)
                                                  : sub->NodeSyncError);
  }
  std::vector<profile::Node> nodes;
  const std::vector<std::string> wanted = runner::splitNodeIds(nodeIds);
  if (wanted.empty()) {
    nodes = sub->Nodes;
  } else {
    for (const std::string& id : wanted) {
      const profile::Node* node = singbox::findNode(sub->Nodes, id);
      if (node == nullptr) return base::Error("未找到选中的节点，请刷新订阅后重试");
      nodes.push_back(*node);
    }
  }
  return latency_->Test(appContext(), nodes, runner::contentKeyOf(sub->Nodes));
}

runner::NodeLatencies App::NodeLatencies() { return latency_->Latest(); }

}  // namespace zantrivola::app
