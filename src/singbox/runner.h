// Runner: owns the proxy core's one child process, its captured output and status records,
// the connectivity tests, the test browser and the network recovery.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/process.h"
#include "singbox/draft.h"
#include "singbox/status.h"

namespace zantrivola::singbox {

inline constexpr const char* kDefaultConnectivityCheckURL = "https://www.gstatic.com/generate_204";
inline constexpr const char* kDefaultTestPageURL = "https://www.wikipedia.org/";

// Deployment settings the runner uses; the shell passes the deployment's values.
struct RunnerOptions {
  std::string connectivityCheckURL = kDefaultConnectivityCheckURL;  // answers GET with 204
  std::string testPageURL = kDefaultTestPageURL;                    // opened in the test browser
  std::string extraCAFile;  // PEM trust anchors added to the system's for the tests; optional
};

struct Managed;

// What the DNS flush slot returns: the command's combined output and its error.
struct FlushOutcome {
  std::string output;
  base::Status error;
};

// The combined output and error of the platform's DNS flush within `ctx`.
FlushOutcome defaultRunFlushDNS(platform::Launcher& launcher, const base::Context& ctx);

// The user sentence for a failed TUN connectivity request.
std::string tunConnectivityFailureMessage(const base::Error& err);

// True when the error or any error it wraps is a deadline or a network time-out.
bool isTimeoutError(const base::Error& err);

// The error text for a start or stop that conflicts with the running mode.
std::string modeConflictError(const std::string& running, const std::string& requested);

// Owns at most one core process, in mode "tun" or "local_proxy". All operations are safe
// from any thread; two overlapping starts never both launch a core.
class Runner {
 public:
  // Builds paths only; touches no file and starts nothing until first used.
  Runner(std::string corePath, std::string configPath, RunnerOptions options);
  // Kills a core that still runs and waits for its end (up to 3 s).
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Replaceable function slots; set them before any other call, never afterwards.
  std::function<bool()> adminChecker;
  std::function<base::Result<std::string>()> executablePath;
  std::function<FlushOutcome(const base::Context&)> runFlushDNS;
  // Called on a thread of the runner when a started core ends without a stop or a cancelled
  // start asking it to (a crash, a fatal error of its own).
  std::function<void()> onCoreEnded;

  std::string CorePath() const;
  std::string ConfigPath() const;
  std::string TunConfigPath() const;

  // Starts the local proxy (ports 2080-2082). The core dies when `ctx` is cancelled.
  Reported<LocalProxyStatus> Start(const base::Context& ctx, const Draft& draft);
  // Starts TUN mode after the administrator check and the core's own check of the document.
  Reported<TunProxyStatus> StartTun(const base::Context& ctx, const Draft& draft);
  // Stops the local proxy; refuses while TUN runs.
  Reported<LocalProxyStatus> Stop(const base::Context& ctx);
  // Stops TUN; refuses while the local proxy runs.
  Reported<TunProxyStatus> StopTun(const base::Context& ctx);
  // Stops whatever runs.
  base::Status StopAll(const base::Context& ctx);

  LocalProxyStatus Status();
  TunProxyStatus TunStatus();
  singbox::ConnectionStatus ConnectionStatus();
  // The newest redacted output lines of the held core (at most 30).
  std::vector<std::string> LastOutput();

  // The administrator check through its slot.
  bool IsRunAsAdmin();

  // Fetches the connectivity-check address through the SOCKS5 port (names resolved by the core).
  Reported<LocalProxyTestResult> Test(const base::Context& ctx);
  // Fetches it directly, which the TUN interface captures.
  Reported<LocalProxyTestResult> TestTun(const base::Context& ctx);
  // Opens the test browser with its own profile, proxied through the HTTP port.
  base::Status OpenProxyTestBrowser(const base::Context& ctx);

  // Whether TUN can start here: administrator and core installed.
  singbox::TunEnvironmentStatus TunEnvironmentStatus();
  // Flushes the DNS cache; refuses while TUN runs. Every outcome is in the record.
  NetworkRecoveryResult RecoverNetwork(const base::Context& ctx);

  // Stops a core that an earlier, crashed run of the client left behind (recorded with its
  // process id and start time, so a recycled id is never killed) and, when it ran in TUN mode,
  // recovers the network once. Runs by itself before the first start; true when one was found.
  bool RecoverStrayCore(const base::Context& ctx);

  struct State;  // shared with the output readers and the waiter

 private:
  base::Status start(const base::Context& ctx, const std::string& mode, const std::string& file,
                     bool check, const Draft& draft);
  base::Status stop(const base::Context& ctx, const std::string& mode);
  singbox::ConnectionStatus connectionStatusLocked();
  LocalProxyStatus statusLocked();
  TunProxyStatus tunStatusLocked();
  template <class Record>
  void describeRunningLocked(Record& s) const;
  bool adminCheck();
  void writeStrayRecord(const Managed& proc, const std::string& mode);
  bool recoverStrayCoreStartLocked(const base::Context& ctx);  // startMu_ held

  const RunnerOptions options_;
  std::shared_ptr<State> st_;
  // Held across a start from the running check to the launch's verdict, so a second
  // overlapping start waits and then sees the first one's core.
  std::mutex startMu_;
  bool strayChecked_ = false;  // guarded by startMu_
};

// A runner for the application folder `name`: data folder, core path and runtime files.
std::unique_ptr<Runner> NewRunner(const std::string& name, RunnerOptions options = {});
// A runner with explicit paths; the TUN document lies beside `configPath`.
std::unique_ptr<Runner> NewRunnerWithPaths(const std::string& corePath,
                                           const std::string& configPath,
                                           RunnerOptions options = {});

}  // namespace zantrivola::singbox
