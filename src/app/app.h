// App: the one application object. It owns the panel client, the account services, the
// settings store, the proxy core runner and the tray, and every bound operation the page,
// the tray and the command line call.
// Called by: the hosts only, desktop (the window) and cli.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "app/healing.h"
#include "app/host.h"
#include "app/status_set.h"
#include "appmeta/deployment.h"
#include "appmeta/meta.h"
#include "auth/secret_store.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "killswitch/killswitch.h"
#include "plan/service.h"
#include "settings/service.h"
#include "singbox/config.h"
#include "singbox/draft.h"
#include "runner/latency.h"
#include "runner/runner.h"
#include "runner/status.h"
#include "subscribe/service.h"
#include "tray/callbacks.h"

namespace zantrivola::app {

class App;

using appmeta::kAppName;

// Everything the home screen needs in one call.
struct HomeSnapshot {
  auth::Session Session;
  subscribe::Subscription Subscribe;
  std::string DemoMessage;

  // {"session", "subscribe", "demoMessage"}; no credential appears in it.
  base::OrderedJSON ToJSON() const;
};

// The two start-at-login switches as the settings page shows them.
struct StartupSettings {
  // Whether the per-user autostart entry really exists and is in force.
  bool LaunchAtLogin = false;
  // Whether a start at login connects to the node of the last successful connection.
  bool ConnectAtStart = false;

  // {"launchAtLogin", "connectAtStart"}.
  base::OrderedJSON ToJSON() const {
    return base::OrderedJSON{{"launchAtLogin", LaunchAtLogin}, {"connectAtStart", ConnectAtStart}};
  }
};

// The kill switch as the settings and home pages show it.
struct KillSwitchStatus {
  // The stored choice.
  bool Enabled = false;
  // Our block is in force while no tunnel runs: nothing leaves the machine directly.
  bool Blocking = false;
  // One sentence for the user.
  std::string Message;

  // {"enabled", "blocking", "message"}.
  base::OrderedJSON ToJSON() const {
    return base::OrderedJSON{{"enabled", Enabled}, {"blocking", Blocking}, {"message", Message}};
  }
};

// A record together with the operation's error. On failure the record is what the operation
// reports beside its error (the bridge never delivers it; tests and the CLI may read it).
template <class T>
using Reported = runner::Reported<T>;

// The four tray actions as App wires them.
using TrayCallbacks = tray::Callbacks;

// The notification-area icon as App drives it: shown once by Start, removed by Stop.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Returns once the icon is shown or has failed to show.
  virtual base::Status Start() = 0;
  // Asks the icon to go away; acts once, returns at once.
  virtual void Stop() = 0;
  // Shows the connection's state: the tooltip, and a line for the menu (empty: none). Returns
  // at once.
  virtual void ShowStatus(const std::string& tooltip, const std::string& menuLine) {
    (void)tooltip;
    (void)menuLine;
  }
};

// What the tray shows of a connection: the tooltip, and the menu's status line (empty: none).
// Only a connection that is being restarted or has given up adds to the product name.
struct TrayStatus {
  std::string tooltip;
  std::string menuLine;
};
TrayStatus TrayStatusFor(const runner::ConnectionStatus& connection);

// Makes the tray with App's callbacks; errors (for example "tray icon is empty") are logged.
using TrayFactory = std::function<base::Result<std::unique_ptr<TrayIcon>>(TrayCallbacks)>;

// How NewApp builds its parts. The defaults are the product's; tests replace paths, the
// deployment and the runner's slots.
struct Options {
  std::string appName = std::string(kAppName);
  // Panel base URL, connectivity-check address, test page, rule-mode domains, trust anchors.
  appmeta::Deployment deployment = appmeta::DefaultDeployment();
  // The keyring that keeps the session's credentials; null keeps them in the owner-only
  // session file. Unset: the desktop's Secret Service.
  std::optional<std::shared_ptr<auth::SecretStore>> secrets;
  // Explicit runner paths; both empty: the core beside the executable or in the data folder,
  // runtime files in the data folder.
  std::string corePath;
  std::string configPath;
  // What the runner asks of the machine (administrator check, DNS flush, clock, executable
  // path); null: the real machine.
  std::shared_ptr<runner::Environment> runnerEnvironment;
  // Makes the tray at start-up; empty: the program runs without a tray icon.
  TrayFactory trayFactory;
  // The program was started hidden (at login): no window is shown, and a connection to the
  // last node is made when the user asked for it.
  bool startedHidden = false;
  // The program the autostart entry starts; empty: this executable.
  std::string autostartExecutable;
  // The kill switch's block; null: the system's (the helper on Linux, WFP on Windows).
  std::shared_ptr<killswitch::Blocker> killSwitch;
  // How a wanted connection heals: back-off, limits, settle times, the clock and the source of
  // sleep, resume and network events (none here; DefaultOptions gives the machine's).
  HealingOptions healing;
};

// The product's options: the deployment settings beside the executable and in the
// environment, the Secret Service keyring, no tray.
Options DefaultOptions();

// One bound operation of the dispatch table: its name, arity and how to run it with text
// arguments. The function returns the result as JSON text or the operation's error.
struct Operation {
  std::string_view name;
  size_t arity;
  base::Result<std::string> (*run)(App& app, const std::vector<std::string>& args);
};

// The bound operations in table order; shared by every host.
const std::vector<Operation>& OperationTable();

// The application object. Every public operation is safe to call from many threads at once.
class App : public HostedApp {
 public:
  App(std::shared_ptr<api::Client> api, std::unique_ptr<auth::Service> auth,
      std::unique_ptr<plan::Service> plan, std::unique_ptr<settings::Service> settings,
      std::unique_ptr<subscribe::Service> subscribe, std::unique_ptr<runner::Runner> runner,
      singbox::ConfigOptions configOptions, TrayFactory trayFactory);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- bound operations, in table order ---

  // "zantrivola VPN backend ready".
  std::string Ping();
  // The product record.
  appmeta::Info AppInfo();
  // Signs in; the session service's errors unchanged.
  base::Result<auth::Session> Login(std::string_view email, std::string_view password);
  // The stored session; the session service's errors unchanged.
  base::Result<auth::Session> CurrentSession();
  // Signs out; the session service's errors unchanged.
  base::Status Logout();
  // Session, subscription (or its failure placeholder) and the demo message; fails only when
  // the session cannot be read.
  base::Result<HomeSnapshot> GetHomeSnapshot();
  // The store plans for the current session (an empty one when it cannot be read).
  base::Result<std::vector<plan::StorePlan>> GetStorePlans();
  // The stored proxy mode; never fails.
  std::string GetProxyMode();
  // Stores the proxy mode unless a connection runs; the mode in force afterwards.
  Reported<std::string> SetProxyMode(std::string_view mode);
  // The local-proxy draft for the node; starts nothing.
  base::Result<singbox::Draft> GenerateSingBoxDraft(std::string_view nodeId);
  Reported<runner::LocalProxyStatus> StartLocalProxy(std::string_view nodeId);
  Reported<runner::LocalProxyStatus> StopLocalProxy();
  runner::LocalProxyStatus LocalProxyStatus();
  Reported<runner::LocalProxyTestResult> TestLocalProxy();
  base::Status OpenProxyTestBrowser();
  bool IsRunAsAdmin();
  runner::TunEnvironmentStatus TunEnvironmentStatus();
  Reported<runner::TunProxyStatus> StartTunProxy(std::string_view nodeId);
  Reported<runner::TunProxyStatus> StopTunProxy();
  runner::TunProxyStatus TunProxyStatus();
  runner::ConnectionStatus ConnectionStatus();
  // The four records above in one answer, or only "unchanged" when `revision` is the revision
  // of what they say now (the page polls with the revision of its last answer).
  StatusSet RuntimeStatus(std::string_view revision);
  // The one-click connection: fresh subscription, TUN draft, check, start, connectivity test;
  // a failed test undoes the start. Errors are single user sentences.
  Reported<runner::ConnectionStatus> Connect(std::string_view nodeId);
  // Ends the TUN connection and recovers the network.
  Reported<runner::ConnectionStatus> Disconnect();
  Reported<runner::LocalProxyTestResult> TestTunConnectivity();
  Reported<runner::NetworkRecoveryResult> RecoverNetwork();
  // Hides the window; "application window is not ready" before start-up.
  base::Status HideToTray();
  // Shows, restores and raises the window; "application window is not ready" before start-up.
  base::Status ShowMainWindow();
  // Stops whatever the runner runs, recovering the network after TUN.
  base::Status TrayDisconnect();
  // Stops everything, removes the tray and asks the host to quit.
  base::Status TrayQuit();
  // The start-at-login switches; the first read from the entry itself.
  StartupSettings GetStartupSettings();
  // Writes or removes the autostart entry ("true" or "false") and keeps the choice.
  Reported<StartupSettings> SetLaunchAtLogin(std::string_view on);
  // Keeps the connect-at-start choice ("true" or "false").
  Reported<StartupSettings> SetConnectAtStart(std::string_view on);
  // The kill switch: the stored choice and whether its block is in force without a tunnel.
  KillSwitchStatus GetKillSwitch();
  // Stores the choice ("true" or "false"); off lifts the block at once, on takes effect at the
  // next connection.
  Reported<KillSwitchStatus> SetKillSwitch(std::string_view on);
  // Times every node named in `nodeIds` (ids separated by commas or spaces; empty: every node
  // of the freshly fetched subscription) through a short-lived test core, and answers their
  // results once the whole run has ended. A request during a run joins it.
  base::Result<std::vector<runner::NodeLatency>> TestNodeLatencies(std::string_view nodeIds);
  // Whether a latency run goes on, and the latest result of each node.
  runner::NodeLatencies NodeLatencies();

  // --- HostedApp ---
  std::vector<OperationInfo> Operations() const override;
  base::Result<std::string> Call(std::string_view name,
                                 const std::vector<std::string>& args) override;
  void OnStartup(WindowHost* host) override;
  bool OnBeforeClose() override;
  void OnShutdown() override;
  void OnSecondLaunch() override;

  // Stops whatever runs (cancelling a start still in progress), recovering the network when
  // TUN ran and `recoverNetwork` is set; the stop and recovery errors joined by a line break.
  base::Status stopManagedConnections(const base::Context& ctx, bool recoverNetwork);

  // The runner, for hosts that report its state (and tests).
  runner::Runner& runner() { return *runner_; }

  // Set by NewApp before the host starts.
  void setStartedHidden(bool hidden) { startedHidden_ = hidden; }
  void setAutostartExecutable(std::string path) { autostartExecutable_ = std::move(path); }
  void setKillSwitch(std::shared_ptr<killswitch::Blocker> blocker, std::string panelBaseUrl) {
    blocker_ = std::move(blocker);
    panelBaseUrl_ = std::move(panelBaseUrl);
  }
  // Replaces the healing policy; before the first connection only.
  void setHealingOptions(HealingOptions options);

  // The healer, for hosts that report its work (and tests).
  Healer& healer() { return *healer_; }

 private:
  // The draft for the node from a freshly fetched subscription; `ctx` bounds the panel calls.
  // A TUN draft made while the kill switch is on carries the block's mark and interface name.
  base::Result<singbox::Draft> generateSingBoxDraft(const base::Context& ctx,
                                                    std::string_view nodeId, std::string_view mode);
  // Arms the block for a TUN connection (the panel's addresses resolved now).
  base::Status armKillSwitch(const base::Context& ctx);
  // Lifts our block when one may be in force; failures are logged and returned.
  base::Status disarmKillSwitch();
  // Whether our block is armed (as this run knows it) and no TUN core runs.
  bool killSwitchBlocking();
  // Once per run, before the block's state is first needed: a block left by an earlier run
  // (the client was killed) is taken as ours.
  void adoptLeftoverBlock();
  // `launched` receives the draft of a core this call started.
  Reported<runner::ConnectionStatus> connectLocked(const base::Context& ctx,
                                                   std::string_view nodeId,
                                                   std::optional<singbox::Draft>& launched);

  // The application-lifetime context; cancelled when the app ends.
  base::Context appContext() const { return lifetime_; }
  Reported<runner::ConnectionStatus> disconnect();
  // A cancellable context for one start, registered so a stop-everything can cancel it.
  class StartScope;
  // Publishes the status when the operation that may have changed it ends.
  class PublishOnExit;

  void toggleMainWindow();
  void setWindowVisible(bool v);
  bool isWindowVisible();
  void setQuitting(bool v);
  bool isQuitting();
  base::Status startTray();
  // Tells the user through the host's notifications, only while the window is hidden.
  void notifyWhileHidden(const std::string& sentence);
  // The connection to the last node that a start at login makes when asked.
  void connectAtStart();
  // The core ended without being asked to.
  void onCoreEnded();
  // The healer's work on the runner (healing.cc).
  std::unique_ptr<Healer> makeHealer(HealingOptions options);
  base::Status restartWanted(const base::Context& ctx, const WantedConnection& wanted);
  base::Status probeWanted(const base::Context& ctx, const WantedConnection& wanted);
  void giveUpWanted(const WantedConnection& wanted);
  std::string endedCause();
  // Pushes the runtime status to the host when it differs from what was pushed last; called
  // wherever the connection's state may have changed.
  void publishStatus();
  void showStatusInTray(const runner::ConnectionStatus& connection);

  std::shared_ptr<api::Client> api_;
  std::unique_ptr<auth::Service> auth_;
  std::unique_ptr<plan::Service> plan_;
  std::unique_ptr<settings::Service> settings_;
  std::unique_ptr<subscribe::Service> subscribe_;
  std::unique_ptr<runner::Runner> runner_;
  // Ends before the runner: its test core never outlives the app.
  std::unique_ptr<runner::LatencyTester> latency_;
  const singbox::ConfigOptions configOptions_;
  const TrayFactory trayFactory_;

  base::Context lifetime_;
  // Lets the runner's threads reach this App until it ends (cleared by shutdown and the
  // destructor, which wait for a call in progress).
  struct Reach {
    std::mutex mu;
    App* app = nullptr;
  };
  std::shared_ptr<Reach> reach_ = std::make_shared<Reach>();
  std::atomic<WindowHost*> host_{nullptr};  // set once by OnStartup
  std::mutex trayMu_;
  std::unique_ptr<TrayIcon> tray_;  // set once the icon has started

  bool startedHidden_ = false;
  std::string autostartExecutable_;
  std::string appName_ = std::string(kAppName);

  std::mutex windowMu_;
  bool windowVisible_ = false;
  bool quitting_ = false;

  // Serialises the sequences that start or stop the core, so a stop never misses a core that
  // a concurrent start launches after the stop looked.
  std::mutex connectionMu_;
  // The contexts of starts in progress; a stop-everything cancels them so it need not wait.
  std::mutex inflightMu_;
  std::list<base::Context> inflight_;
  // Set by OnShutdown: from then on no start launches a core.
  bool shuttingDown_ = false;  // guarded by inflightMu_

  // The kill switch. blocker_ and panelBaseUrl_ are set once before the host starts.
  std::shared_ptr<killswitch::Blocker> blocker_;
  std::string panelBaseUrl_;
  std::mutex killMu_;
  bool killArmed_ = false;  // guarded by killMu_
  std::once_flag leftoverLooked_;
  // The draft of the last connection that passed its test, kept in memory only (it holds the
  // node's credentials): "重新连接" while blocking restarts it without asking the panel.
  std::optional<singbox::Draft> lastWorkingDraft_;  // guarded by killMu_

  // Keeps the wanted connection alive; made by the constructor, stopped before the runner goes.
  std::unique_ptr<Healer> healer_;

  StatusRevisions statusRevisions_;
  std::mutex pushedMu_;
  std::uint64_t pushedRevision_ = 0;  // guarded by pushedMu_
};

// Builds the App from the options, in the product's order: panel client, session service,
// plan service, settings store, subscription service, runner. Touches no network and no file
// beyond the runner's choice of the core's path.
std::unique_ptr<App> NewApp(Options options = DefaultOptions());

}  // namespace zantrivola::app
