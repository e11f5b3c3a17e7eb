// Internals of Runner shared between its source files and its threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "profile/node.h"
#include "runner/runner.h"

namespace zantrivola::runner {

// Files of the runtime folder. The record of the running core (its id and start time), for a
// later run that finds it left behind.
inline constexpr const char* kStrayRecordName = "core-process.json";
// Locked by the launcher whose core runs, for as long as it runs: a record is a stray only
// while nobody holds this.
inline constexpr const char* kRuntimeLockName = "core.lock";
// Present from just before a TUN core starts until its clean stop: when found with no core
// of ours running, that core ended without removing its routing rules.
inline constexpr const char* kTunMarkerName = "tun-active.json";
// The policy rules the core's auto_route adds lie in this priority range (strict_route's IPv6
// "unreachable" among them); the core clears the whole range when it starts and stops.
inline constexpr int kCoreRuleFirst = 9000;
inline constexpr int kCoreRuleLast = 9010;

// A one-shot signal: fired once, observed by any number of waiters.
class Signal {
 public:
  void Fire();
  bool Fired() const;
  // Waits up to `d` (or until `ctx` ends); true when fired.
  bool WaitFor(std::chrono::steady_clock::duration d, const base::Context* ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// Counts outstanding workers down to zero.
class Counter {
 public:
  explicit Counter(int n) : n_(n) {}
  void Done() {
    std::lock_guard lock(mu_);
    if (--n_ <= 0) cv_.notify_all();
  }
  void WaitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return n_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
};

// One launched core: its handle, the signal its waiter fires at the end, and the end result.
struct Managed {
  std::unique_ptr<platform::Child> cmd;
  Signal done;
  // Fired when the core says it has finished starting: in TUN mode its routes and policy rules
  // are in place from then on.
  Signal started;
  std::optional<base::Error> err;  // written by the waiter before `done` fires
  // Set (under the state's mutex) once the start has reported success, and before any stop
  // kills it: a core that ends while established and not stopped ended by itself.
  bool established = false;
  bool stopRequested = false;
  std::uint64_t generation = 0;
};

// True for the core's line that says every inbound has started.
bool isStartedLine(std::string_view line);

// Every field of the runner, behind `mu`.
struct Runner::State {
  mutable std::mutex mu;
  std::string corePath;
  std::string configPath;
  std::string tunConfigPath;
  std::string mode;
  std::shared_ptr<Managed> process;
  std::chrono::system_clock::time_point startedAt;
  profile::Node node;
  bool configChecked = false;
  std::deque<std::string> lastOutput;
  // Which launch owns `lastOutput`; readers of older launches drop their lines.
  std::uint64_t outputGeneration = 0;
  // Forks every child from one long-lived thread (see platform::Launcher).
  std::shared_ptr<platform::Launcher> launcher;
  // The runtime folder's lock, held from a start until its core has gone.
  std::unique_ptr<platform::FileLock> runtimeLock;

  bool aliveLocked() const;
  bool isRunningLocked();
  void reapLocked();
  void removeStrayRecordLocked(int pid);
  std::string runtimeFileLocked(const char* name) const;
};

}  // namespace zantrivola::runner
