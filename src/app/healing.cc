/*
 * Keeps one wanted connection alive after a core ends or the system changes under it. Arm records
 * the mode and draft and, on the first arm only, starts the system event source and the worker
 * thread. CoreEnded and SystemChanged queue events stamped with the current epoch, and run drains
 * them: an ended core goes to heal, which restarts it through the hooks with growing delays until
 * it gives up; sleep, resume and network hints go to settleAndProbe, which waits for quiet, then
 * probes. Disarm and giving up bump the epoch and cancel the session, so queued events and
 * in-flight waits go stale. Apply lays the healing state over a runner status. Every hook is
 * called with mu_ released.
 */
#include "app/healing.h"

#include <algorithm>
#include <utility>

#include "app/user_messages.h"
#include "base/log.h"

namespace zantrivola::app {
namespace {

constexpr std::string_view kStateTun = "connected_tun";
constexpr std::string_view kStateLocal = "connected_local";

}  // namespace

// Doubles from firstBackoff once per earlier failure, stopping at maxBackoff. With 1s first, 30s
// max and 3 failures: 1s, then 2s, then 4s, so the result is 4s. With no failures the first
// restart is immediate.
HealingOptions::Duration RestartDelay(const HealingOptions& options, int failedRestarts) {
  if (failedRestarts <= 0) return HealingOptions::Duration::zero();
  HealingOptions::Duration d = options.firstBackoff;
  // Doubling stops once d reaches the cap, so a large failure count cannot keep multiplying d.
  for (int i = 1; i < failedRestarts && d < options.maxBackoff; ++i) d *= 2;
  return std::min(d, options.maxBackoff);
}

Healer::Healer(HealingOptions options, HealingHooks hooks, base::Context parent)
    : options_(std::move(options)), hooks_(std::move(hooks)), parent_(std::move(parent)) {}

Healer::~Healer() {
  // Disarm cancels the session first, so a restart or probe the thread is running sees a cancelled
  // context before Stop joins the thread.
  Disarm();
  Stop();
}

std::chrono::steady_clock::time_point Healer::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

std::string Healer::attemptMessageLocked() const { return ReconnectingMessage(failures_ + 1); }

void Healer::start() {
  // The source is made and started outside the lock: its start may wait for the system bus.
  std::unique_ptr<platform::SystemEventSource> source;
  if (options_.systemEvents) source = options_.systemEvents();
  if (source) {
    if (base::Status st = source->Start([this](platform::SystemEvent e) { SystemChanged(e); });
        !st.ok()) {
      base::Log("zantrivola system events unavailable: " + st.error().text());
      source.reset();
    }
  }
  std::unique_lock lock(mu_);
  // A Stop that came while the source was starting wins: the source is stopped and no thread is
  // made.
  if (stopping_) {
    lock.unlock();
    if (source) source->Stop();
    return;
  }
  source_ = std::move(source);
  thread_ = std::thread([this] { run(); });
}

void Healer::Arm(WantedConnection wanted) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // The same mode asked for again while it runs: its core is still the first start's.
    if (wanted_ && wanted_->mode == wanted.mode && shown_ != Shown::kReconnecting) return;
    disarmLocked();
    wanted_ = std::move(wanted);
    // Each wanted connection gets its own cancellable child of the parent, which is what the
    // restart and probe hooks receive.
    session_ = parent_.WithCancel();
    runningSince_ = now();
    // The source and the thread come with the first wanted connection: a process that never
    // connects listens to nothing.
    first = !started_ && !stopping_;
    started_ = true;
  }
  if (first) start();
}

void Healer::disarmLocked() {
  // The epoch bump makes every queued event and every waitLocked or settle wait on the old epoch
  // stale; notify_all wakes those waits so they can see it.
  if (wanted_) session_.Cancel();
  wanted_.reset();
  ++epoch_;
  events_.clear();
  failures_ = 0;
  lastWasRestart_ = false;
  shown_ = Shown::kNormal;
  givenUp_.clear();
  cv_.notify_all();
}

void Healer::Disarm(std::string_view onlyMode) {
  std::lock_guard lock(mu_);
  // With no mode named, or with nothing wanted, everything is reset, including a shown given-up
  // state.
  if (!onlyMode.empty() && wanted_ && wanted_->mode != onlyMode) return;
  disarmLocked();
}

bool Healer::DisarmIfHealing() {
  std::lock_guard lock(mu_);
  // Only a connection that is restarting or has been given up on is disarmed; a healthy one stays
  // armed.
  if (shown_ != Shown::kReconnecting && shown_ != Shown::kGivenUp) return false;
  disarmLocked();
  return true;
}

void Healer::ClearGivenUp() {
  std::lock_guard lock(mu_);
  if (shown_ == Shown::kGivenUp) shown_ = Shown::kNormal;
}

bool Healer::Wanted() {
  std::lock_guard lock(mu_);
  return wanted_.has_value();
}

bool Healer::CoreEnded() {
  std::lock_guard lock(mu_);
  // False means the end was not taken for healing: nothing is wanted, or the healer is stopping.
  if (!wanted_ || stopping_) return false;
  events_.push_back({Kind::kCoreEnded, epoch_});
  // Shown at once, so the status never says "disconnected" between the end and the restart.
  shown_ = Shown::kReconnecting;
  cv_.notify_all();
  return true;
}

void Healer::SystemChanged(platform::SystemEvent event) {
  std::lock_guard lock(mu_);
  switch (event) {
    case platform::SystemEvent::kSleeping:
      // The links go down on the way to sleep; nothing is judged until the machine is back.
      asleep_ = true;
      return;
    case platform::SystemEvent::kResumed:
      asleep_ = false;
      if (wanted_) events_.push_back({Kind::kResumed, epoch_});
      break;
    case platform::SystemEvent::kNetworkChanged:
      if (asleep_ || !wanted_) return;
      events_.push_back({Kind::kNetworkChanged, epoch_});
      break;
  }
  cv_.notify_all();
}

// A status with no connected state while a connection is wanted is shown as reconnecting, whatever
// shown_ holds.
runner::ConnectionStatus Healer::Apply(runner::ConnectionStatus s) {
  std::lock_guard lock(mu_);
  // Between a core's end and its report the runner already says "disconnected"; a wanted
  // connection is never shown so.
  const bool gone = wanted_ && s.State != kStateTun && s.State != kStateLocal;
  switch (gone ? Shown::kReconnecting : shown_) {
    case Shown::kNormal:
      break;
    case Shown::kReconnecting:
      // Reconnecting without a wanted connection leaves the runner's status as it is.
      if (!wanted_) break;
      s.State = "reconnecting";
      s.Message = attemptMessageLocked();
      s.Mode = wanted_->mode;
      s.Node = wanted_->draft.Node.PublicCopy();
      s.CheckPassed = false;
      break;
    case Shown::kReconnected:
      if (s.State == kStateTun || s.State == kStateLocal) s.Message = std::string(kMsgReconnected);
      break;
    case Shown::kGivenUp:
      s.State = "error";
      s.Message = givenUp_;
      s.Mode = givenUpMode_;
      s.Node = givenUpNode_;
      break;
  }
  return s;
}

void Healer::Stop() {
  std::thread thread;
  std::unique_ptr<platform::SystemEventSource> source;
  {
    // The thread and source are taken out under the lock but stopped and joined outside it: run
    // needs mu_ to see stopping_, and the source's callback takes mu_ in SystemChanged.
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    thread = std::move(thread_);
    source = std::move(source_);
  }
  if (source) source->Stop();
  if (thread.joinable()) thread.join();
}

int Healer::Probes() {
  std::lock_guard lock(mu_);
  return probes_;
}

int Healer::Restarts() {
  std::lock_guard lock(mu_);
  return restarts_;
}

void Healer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !events_.empty(); });
    if (stopping_) return;
    const Event e = events_.front();
    events_.pop_front();
    // Events from an earlier wanted connection, or left after a disarm, are dropped.
    if (!currentLocked(e.epoch) || !wanted_) continue;
    if (e.kind == Kind::kCoreEnded) {
      std::string cause;
      if (hooks_.endedCause) {
        // endedCause calls into the runner, so the lock is released around it.
        lock.unlock();
        cause = hooks_.endedCause();
        lock.lock();
      }
      heal(lock, e.epoch, std::move(cause));
    } else {
      settleAndProbe(lock, e.epoch, e.kind);
    }
  }
}

// True only when the whole delay passed while the epoch stayed current; a disarm or give-up ends
// the wait early with false.
bool Healer::waitLocked(std::unique_lock<std::mutex>& lock, std::uint64_t epoch,
                        HealingOptions::Duration d) {
  const auto until = std::chrono::steady_clock::now() + d;
  return !cv_.wait_until(lock, until, [&] { return !currentLocked(epoch); });
}

void Healer::heal(std::unique_lock<std::mutex>& lock, std::uint64_t epoch, std::string cause) {
  // Judge the run that just ended: long and healthy starts a new count; a restart that died
  // early was a failed one.
  if (now() - runningSince_ >= options_.healthyReset) {
    failures_ = 0;
  } else if (lastWasRestart_) {
    ++failures_;
  }
  lastWasRestart_ = false;
  for (;;) {
    if (!currentLocked(epoch) || !wanted_) return;
    // At maxFailedRestarts failures the healer stops trying and hands off to giveUpLocked.
    if (failures_ >= options_.maxFailedRestarts) {
      giveUpLocked(lock, cause);
      return;
    }
    shown_ = Shown::kReconnecting;
    const HealingOptions::Duration delay = RestartDelay(options_, failures_);
    base::Log("zantrivola reconnecting (attempt " + std::to_string(failures_ + 1) + ")");
    lock.unlock();
    if (hooks_.changed) hooks_.changed();
    lock.lock();
    if (!waitLocked(lock, epoch, delay) || !wanted_) return;
    // Copied under the lock, because a disarm while the restart runs resets wanted_ and replaces
    // session_.
    const WantedConnection wanted = *wanted_;
    const base::Context ctx = session_;
    ++restarts_;
    lock.unlock();
    const base::Status restarted = hooks_.restart(ctx, wanted);
    lock.lock();
    if (!currentLocked(epoch)) return;
    if (restarted.ok()) {
      shown_ = Shown::kReconnected;
      lastWasRestart_ = true;
      runningSince_ = now();
      base::Log("zantrivola reconnected");
      lock.unlock();
      if (hooks_.changed) hooks_.changed();
      if (hooks_.tell) hooks_.tell(std::string(kMsgReconnected));
      lock.lock();
      return;
    }
    // This failure is counted here; an end its core reported on the way is the same failure.
    std::erase_if(events_, [&](const Event& e) { return e.kind == Kind::kCoreEnded; });
    ++failures_;
    cause = restarted.error().text();
    base::Log("zantrivola reconnect failed: " + cause);
  }
}

void Healer::giveUpLocked(std::unique_lock<std::mutex>& lock, const std::string& cause) {
  // The wanted connection is moved out before the reset. failures_ is kept, since the given-up
  // sentence reports it and Apply shows that sentence until a disarm or ClearGivenUp.
  const WantedConnection wanted = std::move(*wanted_);
  wanted_.reset();
  session_.Cancel();
  ++epoch_;
  events_.clear();
  shown_ = Shown::kGivenUp;
  givenUp_ = GaveUpMessage(failures_, cause);
  givenUpMode_ = wanted.mode;
  givenUpNode_ = wanted.draft.Node.PublicCopy();
  const std::string sentence = givenUp_;
  base::Log("zantrivola gave up reconnecting: " + sentence);
  lock.unlock();
  if (hooks_.giveUp) hooks_.giveUp(wanted);
  if (hooks_.changed) hooks_.changed();
  if (hooks_.tell) hooks_.tell(sentence);
  lock.lock();
}

void Healer::settleAndProbe(std::unique_lock<std::mutex>& lock, std::uint64_t epoch, Kind kind) {
  // A burst of hints is one change: wait until none has come for the settle time.
  HealingOptions::Duration settle =
      kind == Kind::kResumed ? options_.resumeSettle : options_.networkSettle;
  auto until = std::chrono::steady_clock::now() + settle;
  // Every event of the current epoch restarts the quiet period; a resume among them raises it to
  // at least resumeSettle.
  for (;;) {
    const bool hinted = cv_.wait_until(lock, until, [&] {
      return !currentLocked(epoch) || std::any_of(events_.begin(), events_.end(),
                                                  [&](const Event& e) { return e.epoch == epoch; });
    });
    if (!currentLocked(epoch) || !wanted_) return;
    if (!hinted) break;
    // An ended core is healed by the loop, which sees it next; this probe is moot.
    if (std::any_of(events_.begin(), events_.end(),
                    [](const Event& e) { return e.kind == Kind::kCoreEnded; })) {
      return;
    }
    for (const Event& e : events_) {
      if (e.kind == Kind::kResumed) settle = std::max(settle, options_.resumeSettle);
    }
    events_.clear();
    until = std::chrono::steady_clock::now() + settle;
  }
  const WantedConnection wanted = *wanted_;
  const base::Context ctx = session_;
  lock.unlock();
  // In tunnel mode a missing tunnel interface counts as a failed check without running the probe
  // hook.
  const bool interfaceUp =
      wanted.mode != "tun" ||
      (options_.tunnelUp ? options_.tunnelUp()
                         : platform::InterfaceUp(std::string(kTunInterfacePrefix)));
  const base::Status answered =
      interfaceUp ? hooks_.probe(ctx, wanted) : base::Error(std::string(kMsgTunInterfaceLost));
  lock.lock();
  ++probes_;
  if (!currentLocked(epoch) || answered.ok()) return;
  base::Log("zantrivola connection check failed after a system change: " + answered.error().text());
  // A failed check is healed like an ended core, with its error as the cause.
  shown_ = Shown::kReconnecting;
  heal(lock, epoch, answered.error().text());
}

}  // namespace zantrivola::app
