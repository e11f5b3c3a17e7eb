// Runner: owns the proxy core's one child process, its captured output and status records,
// the connectivity tests, the test browser and the network recovery.
// Called by: app only; the window and the command line reach the core through app.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "appmeta/deployment.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "singbox/draft.h"
#include "runner/status.h"

namespace zantrivola::runner {

// Deployment settings the runner uses; the defaults are the compiled-in deployment's.
struct RunnerOptions {
  std::string connectivityCheckURL = appmeta::DefaultDeployment().connectivity_url;  // answers 204
  std::string testPageURL =
      appmeta::DefaultDeployment().test_page_url;  // opened in the test browser
  std::string extraCAFile;  // PEM trust anchors added to the system's for the tests; optional
};

// The runner's settings of a deployment: its check address, test page and trust anchors.
RunnerOptions runnerOptionsFor(const appmeta::Deployment& deployment);

struct Managed;

// What the DNS flush slot returns: the command's combined output and its error.
struct FlushOutcome {
  std::string output;
  base::Status error;
};

// The combined output and error of the platform's DNS flush within `ctx`.
FlushOutcome defaultRunFlushDNS(platform::Launcher& launcher, const base::Context& ctx);

// What the runner asks of the machine, in one place: a runner is given one at construction.
// SystemEnvironment() is the real machine; tests pass their own to play any answer.
class Environment {
 public:
  virtual ~Environment() = default;
  // Whether this user may start TUN with the core at `corePath` (the platform's administrator
  // check; on Linux the core's own file capabilities may grant it).
  virtual bool IsAdministrator(const std::string& corePath) = 0;
  // The running program's path, where the bundled core is looked for beside it.
  virtual base::Result<std::string> ExecutablePath() = 0;
  // Flushes the DNS cache within `ctx`, starting any command through `launcher`.
  virtual FlushOutcome FlushDNS(platform::Launcher& launcher, const base::Context& ctx) = 0;
  // The wall clock, for the start time the status records report.
  virtual std::chrono::system_clock::time_point Now() = 0;
};

// The machine the program runs on.
std::shared_ptr<Environment> SystemEnvironment();

// The user sentence for a failed TUN connectivity request.
std::string tunConnectivityFailureMessage(const base::Error& err);

// True when the error or any error it wraps is a deadline or a network time-out.
bool isTimeoutError(const base::Error& err);

// The answer to a start while another launcher (the window, the command line) runs a core on
// the same data folder.
inline constexpr std::string_view kAnotherConnectionText =
    "另一个 zantrivola 连接正在运行，请先断开它。";

// The error text for a start or stop that conflicts with the running mode.
std::string modeConflictError(const std::string& running, const std::string& requested);

// Owns at most one core process, in mode "tun" or "local_proxy". All operations are safe
// from any thread; two overlapping starts never both launch a core.
class Runner {
 public:
  // Builds paths only; touches no file and starts nothing until first used.
  Runner(std::string corePath, std::string configPath, RunnerOptions options,
         std::shared_ptr<Environment> environment = SystemEnvironment());
  // Kills a core that still runs and waits for its end (up to 3 s).
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Called on a thread of the runner when a started core ends without a stop or a cancelled
  // start asking it to (a crash, a fatal error of its own).
  std::function<void()> onCoreEnded;

  std::string CorePath() const;
  // The deployment settings and the machine this runner was given (its latency tests share them).
  const RunnerOptions& Options() const { return options_; }
  std::shared_ptr<Environment> EnvironmentHandle() const { return env_; }
  // The core for work that needs no privilege (the local proxy, latency tests): the plain copy
  // beside CorePath() ("sing-box-plain", without capabilities, which every user may run) when
  // one is installed, else CorePath() itself. Never used for TUN.
  std::string PlainCorePath() const;
  std::string ConfigPath() const;
  std::string TunConfigPath() const;

  // Starts the local proxy (ports 2080-2082). The core dies when `ctx` is cancelled.
  Reported<LocalProxyStatus> Start(const base::Context& ctx, const singbox::Draft& draft);
  // Starts TUN mode after the administrator check and the core's own check of the document.
  Reported<TunProxyStatus> StartTun(const base::Context& ctx, const singbox::Draft& draft);
  // Stops the local proxy; refuses while TUN runs.
  Reported<LocalProxyStatus> Stop(const base::Context& ctx);
  // Stops TUN; refuses while the local proxy runs.
  Reported<TunProxyStatus> StopTun(const base::Context& ctx);
  // Stops whatever runs.
  base::Status StopAll(const base::Context& ctx);

  LocalProxyStatus Status();
  TunProxyStatus TunStatus();
  runner::ConnectionStatus ConnectionStatus();
  // The newest redacted output lines of the held core (at most 30).
  std::vector<std::string> LastOutput();

  // The environment's administrator check.
  bool IsRunAsAdmin();

  // Fetches the connectivity-check address through the SOCKS5 port (names resolved by the core).
  Reported<LocalProxyTestResult> Test(const base::Context& ctx);
  // Fetches it directly, which the TUN interface captures.
  Reported<LocalProxyTestResult> TestTun(const base::Context& ctx);
  // Opens the test browser with its own profile, proxied through the HTTP port.
  base::Status OpenProxyTestBrowser(const base::Context& ctx);

  // Whether TUN can start here: administrator and core installed.
  runner::TunEnvironmentStatus TunEnvironmentStatus();
  // Removes the routing rules a TUN core of ours left when it ended without its clean stop
  // (named by the runtime folder's marker; never while another launcher holds the folder) and
  // flushes the DNS cache; refuses while TUN runs. Every outcome is in the record.
  NetworkRecoveryResult RecoverNetwork(const base::Context& ctx);

  // Stops a core that an earlier, crashed run of the client left behind (recorded with its
  // process id and start time, so a recycled id is never killed) and, when it ran in TUN mode,
  // recovers the network once. A core whose launcher still holds the runtime folder is never
  // a stray. Runs by itself before every start; true when one was found.
  bool RecoverStrayCore(const base::Context& ctx);

  struct State;  // shared with the output readers and the waiter

 private:
  base::Status start(const base::Context& ctx, const std::string& mode, const std::string& file,
                     bool check, const singbox::Draft& draft);
  base::Status stop(const base::Context& ctx, const std::string& mode);
  // Waits until the running core has finished its start (bounded, and by `ctx`).
  base::Status waitStarted(const base::Context& ctx);
  runner::ConnectionStatus connectionStatusLocked();
  LocalProxyStatus statusLocked();
  TunProxyStatus tunStatusLocked();
  template <class Record>
  void describeRunningLocked(Record& s) const;
  bool adminCheck();
  void writeStrayRecord(const Managed& proc, const std::string& mode);
  // The runtime folder's lock for a new owner: null when another launcher holds it.
  base::Result<std::unique_ptr<platform::FileLock>> lockRuntime();
  // Both hold startMu_ and the runtime folder's lock (their own or the running core's).
  bool recoverStrayCoreStartLocked(const base::Context& ctx);
  NetworkRecoveryResult recoverNetworkStartLocked(const base::Context& ctx);
  // Removes the rules the marker says a core of ours left, then the marker; the caller holds
  // the runtime folder's lock.
  base::Status removeMarkedRules(const base::Context& ctx);
  // Flushes the DNS cache; refuses while TUN runs.
  NetworkRecoveryResult flushDNS(const base::Context& ctx);

  const RunnerOptions options_;
  const std::shared_ptr<Environment> env_;
  std::shared_ptr<State> st_;
  // Held across a start from the running check to the launch's verdict, so a second
  // overlapping start waits and then sees the first one's core.
  std::mutex startMu_;
};

// A runner for the application folder `name`: data folder, core path and runtime files.
std::unique_ptr<Runner> NewRunner(const std::string& name, RunnerOptions options = {},
                                  std::shared_ptr<Environment> environment = SystemEnvironment());
// A runner with explicit paths; the TUN document lies beside `configPath`.
std::unique_ptr<Runner> NewRunnerWithPaths(
    const std::string& corePath, const std::string& configPath, RunnerOptions options = {},
    std::shared_ptr<Environment> environment = SystemEnvironment());

}  // namespace zantrivola::runner
