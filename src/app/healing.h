// Healing: keeps a wanted connection alive. A core that ends by itself is started again with
// the same document under a back-off; sleep, resume and network changes lead to a probe through
// the tunnel and a restart only when the probe fails. It gives up after a run of failed restarts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "platform/system_events.h"
#include "profile/node.h"
#include "runner/status.h"
#include "singbox/draft.h"

namespace zantrivola::app {

// The routing table the core's tunnel puts its routes in (its default): changes there are ours.
inline constexpr std::uint32_t kCoreRouteTable = 2022;
// The core names its tunnel interface "tun" and a number.
inline constexpr std::string_view kTunInterfacePrefix = "tun";

// The healing policy's times and limits; tests shorten them.
struct HealingOptions {
  using Duration = std::chrono::steady_clock::duration;
  // The wait before the second restart in a row; each further one waits twice as long.
  Duration firstBackoff = std::chrono::milliseconds(500);
  Duration maxBackoff = std::chrono::seconds(30);
  // A restarted core that runs this long has healed: the run of failures starts again.
  Duration healthyReset = std::chrono::seconds(60);
  int maxFailedRestarts = 5;
  // How long the network is given to settle after a resume, and after its last change.
  Duration resumeSettle = std::chrono::seconds(3);
  Duration networkSettle = std::chrono::seconds(2);
  // The clock that measures healthy running; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Whether the tunnel's interface is up (a test answered outside a downed tunnel proves
  // nothing); empty: the platform's look at the interfaces named like the core's.
  std::function<bool()> tunnelUp;
  // Makes the source of sleep, resume and network events; empty: no such events.
  std::function<std::unique_ptr<platform::SystemEventSource>()> systemEvents;
};

// The wait before the next restart after `failedRestarts` failed ones in a row: none for the
// first, then firstBackoff doubling, at most maxBackoff.
HealingOptions::Duration RestartDelay(const HealingOptions& options, int failedRestarts);

// The connection a successful start asked for, kept so it can be started again as it was.
struct WantedConnection {
  std::string mode;  // "tun" or "local_proxy"
  singbox::Draft draft;
};

// What the healer needs done; each may block and takes the connection's own locks, so the
// healer never calls one while holding its own.
struct HealingHooks {
  // Starts the wanted connection again and judges it as a start is judged (a core that still
  // runs is stopped first); the error is the user sentence of what failed. Cancelled with `ctx`.
  std::function<base::Status(const base::Context& ctx, const WantedConnection&)> restart;
  // Whether the running connection answers (the connectivity test of its mode); the error is
  // the sentence of what failed.
  std::function<base::Status(const base::Context& ctx, const WantedConnection&)> probe;
  // Stops what is left and gives the network back, as a failed start does.
  std::function<void(const WantedConnection&)> giveUp;
  // The connection's state may have changed (publish it).
  std::function<void()> changed;
  // Tells the user one sentence (while the window is hidden).
  std::function<void(const std::string&)> tell;
  // Why the last core ended, for the sentence when giving up.
  std::function<std::string()> endedCause;
};

// Runs the healing on a thread of its own; every public method is safe from any thread and
// returns at once.
class Healer {
 public:
  // Restarted cores live under a child of `parent`.
  Healer(HealingOptions options, HealingHooks hooks, base::Context parent);
  // Disarms, then stops the thread and the event source.
  ~Healer();
  Healer(const Healer&) = delete;
  Healer& operator=(const Healer&) = delete;

  // A start of `wanted` succeeded: keep it alive from now on. A second start of the mode that
  // is already wanted keeps the first one's state (its core is the one that runs).
  void Arm(WantedConnection wanted);
  // The connection is no longer wanted (or a start failed): cancel any pending restart or
  // probe and forget a given-up state. With `onlyMode`, only when that mode is wanted.
  void Disarm(std::string_view onlyMode = {});
  // Disarms only while restarting or given up; true when it did.
  bool DisarmIfHealing();
  // Forgets a given-up state (the network was recovered by hand).
  void ClearGivenUp();
  // Whether a connection is wanted or being restarted.
  bool Wanted();
  // Whether the event is ours to heal: the core of a wanted connection ended by itself.
  bool CoreEnded();
  // A system event from the platform's source.
  void SystemChanged(platform::SystemEvent event);

  // The connection's status as the user sees it: the runner's, with the healing state laid on
  // it ("reconnecting", "error", or the note that it reconnected).
  runner::ConnectionStatus Apply(runner::ConnectionStatus status);

  // Stops the source and the thread; waits for a restart in progress (which the context
  // given to its hooks cuts short: Disarm first). Idempotent.
  void Stop();

  // Probes completed so far (for the figures and the tests).
  int Probes();
  // Restarts attempted so far.
  int Restarts();

 private:
  enum class Kind { kCoreEnded, kResumed, kNetworkChanged };
  struct Event {
    Kind kind;
    std::uint64_t epoch;
  };
  enum class Shown { kNormal, kReconnecting, kReconnected, kGivenUp };

  // Makes the event source (when the options make one) and the thread, once.
  void start();
  void run();
  void giveUpLocked(std::unique_lock<std::mutex>& lock, const std::string& cause);
  void heal(std::unique_lock<std::mutex>& lock, std::uint64_t epoch, std::string cause);
  void settleAndProbe(std::unique_lock<std::mutex>& lock, std::uint64_t epoch, Kind kind);
  // Waits `d` or until the epoch moves on or the healer stops; true when the time passed.
  bool waitLocked(std::unique_lock<std::mutex>& lock, std::uint64_t epoch,
                  HealingOptions::Duration d);
  bool currentLocked(std::uint64_t epoch) const { return !stopping_ && epoch == epoch_; }
  void disarmLocked();
  std::chrono::steady_clock::time_point now() const;
  std::string attemptMessageLocked() const;

  const HealingOptions options_;
  const HealingHooks hooks_;
  const base::Context parent_;
  std::unique_ptr<platform::SystemEventSource> source_;  // made with the first wanted connection

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool started_ = false;
  bool stopping_ = false;
  std::deque<Event> events_;
  // Moves on at every Arm and Disarm; work for an older epoch is dropped.
  std::uint64_t epoch_ = 0;
  std::optional<WantedConnection> wanted_;
  // Cancelled at Disarm: a restart in progress and its core end with it.
  base::Context session_ = base::Context::Background();
  int failures_ = 0;             // failed restarts in a row
  bool lastWasRestart_ = false;  // the running core was started by a restart
  std::chrono::steady_clock::time_point runningSince_;
  bool asleep_ = false;
  Shown shown_ = Shown::kNormal;
  std::string givenUp_;  // the sentence while given up
  profile::Node givenUpNode_;
  std::string givenUpMode_;
  int probes_ = 0;
  int restarts_ = 0;
};

}  // namespace zantrivola::app
