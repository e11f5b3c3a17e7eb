/*
 * Starts, stops and reports one sing-box core at a time, in local-proxy or TUN mode. The shared
 * State, guarded by its mu, holds the process, its mode, its captured output and the runtime
 * folder lock. start writes the config and takes the runtime lock, then clears a stray core and
 * leftover rules before launching the core with piped output. Pool tasks read that output into a
 * bounded line list, and a watcher task waits for the core to end, removes the config and fires
 * the process's done signal. Status calls first reap a finished process, which releases its lock
 * and stray record. startMu_ keeps starts, stray recovery and network recovery from overlapping.
 */
#include "runner/runner.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "redact/redact.h"
#include "base/files.h"
#include "base/log.h"
#include "base/timestamp.h"
#include "base/worker_pool.h"
#include "platform/system.h"
#include "runner/checks.h"
#include "runner/runner_internal.h"

namespace zantrivola::runner {
namespace fs = std::filesystem;

namespace {

// start sleeps this long after launch; a core that has ended by then is reported as a failed
// start.
constexpr auto kEarlyExitWindow = std::chrono::milliseconds(500);
// Bounds each wait for a core to end, after Terminate and again after Kill.
constexpr auto kStopWait = std::chrono::seconds(3);
// After the core ends, its readers get this long to hand over the lines written just before.
constexpr auto kReaderGrace = std::chrono::milliseconds(500);
// Only the newest lines are kept; older ones are dropped from the front.
constexpr size_t kMaxOutputLines = 30;
constexpr size_t kLineBufferStart = size_t{64} * 1024;
// A line without a newline that passes this size stops the capture of its stream.
constexpr size_t kLineBufferMax = size_t{512} * 1024;
// How long a core that survived its start may take to finish it (its own start budget).
constexpr auto kStartedWait = std::chrono::seconds(10);

// Creates the folder and then replaces its permissions with owner-only access; either failure is
// reported with the path.
base::Status makePrivateFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Error("mkdir " + dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return base::Error("chmod " + dir.string() + ": " + ec.message());
  return base::Ok();
}

// "sing-box-plain" beside "sing-box" (and "sing-box-plain.exe" beside "sing-box.exe").
std::string plainCoreBeside(const std::string& corePath) {
  // For example, ".../sing-box.exe" gives stem "sing-box" and extension ".exe", hence
  // ".../sing-box-plain.exe". The original path is kept when the plain core is not installed.
  fs::path plain(corePath);
  plain.replace_filename(plain.stem().string() + "-plain" + plain.extension().string());
  return coreInstalled(plain.string()) ? plain.string() : corePath;
}

}  // namespace

// The core logs this once every inbound has started, TUN's auto_route (routes, then policy
// rules) included; before it, a TUN core may not capture anything yet.
bool isStartedLine(std::string_view line) {
  // Matched anywhere in the line, so prefixes before the text do not matter.
  return line.find("sing-box started (") != std::string_view::npos;
}

// Only the first call changes state; the notify happens after the lock is released.
void Signal::Fire() {
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

// The deadline is fixed at entry and the loop rechecks fired_, so spurious wakeups do not shorten
// or lengthen the wait. A null ctx means only the time limit applies; the result is false on
// time-out or a done context.
bool Signal::WaitFor(std::chrono::steady_clock::duration d, const base::Context* ctx) const {
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(mu_);
  while (!fired_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    if (ctx != nullptr && ctx->Done()) return false;
    // Short slices so a cancelled context is noticed promptly.
    cv_.wait_until(lock, std::min(until, now + std::chrono::milliseconds(20)));
  }
  return true;
}

// Appends one captured line of the process `generation` (dropped when a newer start owns
// the output list).
void appendOutput(const std::shared_ptr<Runner::State>& st, std::uint64_t generation,
                  std::string_view line) {
  std::string clean = redact::sanitizeRuntimeText(line);
  // Lines that are empty after sanitizing are not kept.
  if (clean.empty()) return;
  std::lock_guard lock(st->mu);
  // Readers of an earlier core may still be draining after a new start cleared the list; their
  // lines are discarded.
  if (st->outputGeneration != generation) return;
  st->lastOutput.push_back(std::move(clean));
  while (st->lastOutput.size() > kMaxOutputLines) st->lastOutput.pop_front();
}

// Reads one output stream line by line until its end, firing `started` at the core's started
// line. A line over 512 KiB ends the capture with an error line; the stream is still drained
// so the core never blocks on a full pipe.
void scanOutput(const std::shared_ptr<Runner::State>& st, std::uint64_t generation,
                platform::PipeReader& reader, Signal& started) {
  std::string buf;
  buf.reserve(kLineBufferStart);
  char chunk[16384];
  bool capturing = true;
  for (;;) {
    auto n = reader.Read(chunk, sizeof chunk);
    // A read error is recorded as a last line while capturing and ends the scan; end of stream
    // falls through to flush the unfinished tail.
    if (!n.ok()) {
      if (capturing) appendOutput(st, generation, n.error().text());
      return;
    }
    if (n.value() == 0) break;
    // After an overflow the stream is still read so the core never blocks on a full pipe, but
    // nothing is kept.
    if (!capturing) continue;
    buf.append(chunk, n.value());
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      size_t end = nl;
      // Strips a CR before the LF, so "abc\r\n" yields "abc".
      if (end > start && buf[end - 1] == '\r') --end;
      const std::string_view line = std::string_view(buf).substr(start, end - start);
      if (isStartedLine(line)) started.Fire();
      appendOutput(st, generation, line);
    }
    // Keeps the unfinished tail for the next read.
    buf.erase(0, start);
    if (buf.size() > kLineBufferMax) {
      appendOutput(st, generation, "read sing-box output: line longer than 512 KiB");
      capturing = false;
      buf = std::string();
    }
  }
  // A final line without a newline is kept too.
  if (capturing && !buf.empty()) {
    if (buf.back() == '\r') buf.pop_back();
    appendOutput(st, generation, buf);
  }
}

Runner::Runner(std::string corePath, std::string configPath, RunnerOptions options,
               std::shared_ptr<Environment> environment)
    : options_(std::move(options)),
      env_(environment ? std::move(environment) : SystemEnvironment()),
      st_(std::make_shared<State>()) {
  st_->corePath = std::move(corePath);
  st_->configPath = std::move(configPath);
  // The TUN config sits beside the local one; for example ".../runtime/config.json" gives
  // ".../runtime/tun-config.json".
  st_->tunConfigPath = (fs::path(st_->configPath).parent_path() / "tun-config.json").string();
  st_->launcher = std::make_shared<platform::Launcher>();
}

// Stops a live core: Terminate with a bounded wait, then Kill with another.
Runner::~Runner() {
  std::shared_ptr<Managed> proc;
  {
    std::lock_guard lock(st_->mu);
    proc = st_->process;
  }
  if (proc && !proc->done.Fired()) {
    {
      std::lock_guard lock(st_->mu);
      // Set before the signal so the watcher does not treat the exit as the core ending by itself.
      proc->stopRequested = true;
    }
    if (!proc->cmd->Terminate() || !proc->done.WaitFor(kStopWait, nullptr)) {
      (void)proc->cmd->Kill();
      proc->done.WaitFor(kStopWait, nullptr);
    }
  }
}

std::string Runner::CorePath() const {
  std::lock_guard lock(st_->mu);
  return st_->corePath;
}
std::string Runner::PlainCorePath() const { return plainCoreBeside(CorePath()); }
std::string Runner::ConfigPath() const {
  std::lock_guard lock(st_->mu);
  return st_->configPath;
}
std::string Runner::TunConfigPath() const {
  std::lock_guard lock(st_->mu);
  return st_->tunConfigPath;
}

bool Runner::adminCheck() { return env_->IsAdministrator(st_->corePath); }

bool Runner::IsRunAsAdmin() { return adminCheck(); }

// Any other pair gets the generic sentence; a start of the same mode never reaches here because it
// succeeds early.
std::string modeConflictError(const std::string& running, const std::string& requested) {
  if (running == "tun" && requested == "local_proxy") {
    return "TUN 模式运行中，请先停止 TUN 再启动本地代理";
  }
  if (running == "local_proxy" && requested == "tun") {
    return "本地代理运行中，请先停止代理再启动 TUN";
  }
  return "sing-box 已在运行，请先停止当前连接";
}

// The status is read after the attempt, so it is reported together with any error.
Reported<LocalProxyStatus> Runner::Start(const base::Context& ctx, const singbox::Draft& draft) {
  auto err = start(ctx, "local_proxy", ConfigPath(), false, draft);
  return {Status(), err};
}

Reported<TunProxyStatus> Runner::StartTun(const base::Context& ctx, const singbox::Draft& draft) {
  // Without admin rights nothing is written or launched.
  if (!adminCheck()) return {TunStatus(), base::Error(std::string(kNotAdminText))};
  auto err = start(ctx, "tun", TunConfigPath(), true, draft);
  return {TunStatus(), err};
}

Reported<LocalProxyStatus> Runner::Stop(const base::Context& ctx) {
  auto err = stop(ctx, "local_proxy");
  return {Status(), err};
}

Reported<TunProxyStatus> Runner::StopTun(const base::Context& ctx) {
  auto err = stop(ctx, "tun");
  return {TunStatus(), err};
}

// An empty mode matches whichever mode is running.
base::Status Runner::StopAll(const base::Context& ctx) { return stop(ctx, ""); }

base::Status Runner::start(const base::Context& ctx, const std::string& mode,
                           const std::string& file, bool check, const singbox::Draft& draft) {
  std::string document = draft.ConfigJSON();
  // Checked before any lock, so an empty draft never touches the runtime folder.
  if (document.empty()) return base::Error("sing-box 配置草稿为空，请先选择节点");

  // Held for the whole start so two starts, or a start and a recovery, cannot race over the
  // runtime folder and its stray record.
  std::lock_guard startLock(startMu_);
  std::string corePath;
  {
    std::lock_guard lock(st_->mu);
    if (st_->isRunningLocked()) {
      // Starting the running mode again succeeds without a second core; the other mode is refused.
      if (st_->mode == mode) return base::Ok();
      return base::Error(modeConflictError(st_->mode, mode));
    }
    corePath = st_->corePath;
  }
  // The local proxy needs no capability: a user outside the core's group runs it too.
  if (mode == "local_proxy") corePath = plainCoreBeside(corePath);

  if (auto s = ensureCoreExists(corePath); !s.ok()) return s;
  fs::path dir = fs::path(file).parent_path();
  if (auto s = makePrivateFolder(dir); !s.ok())
    return base::Wrap("创建 runtime 目录失败", s.error());
  // Another launcher's live core is left alone: neither a second core nor a stray hunt.
  auto runtimeLock = lockRuntime();
  if (!runtimeLock.ok()) return base::Wrap("锁定 runtime 目录失败", runtimeLock.error());
  if (!*runtimeLock) return base::Error(std::string(kAnotherConnectionText));
  // Runs with the runtime lock held, so a stray recorded by an earlier run is stopped before a new
  // core is launched.
  recoverStrayCoreStartLocked(ctx);
  // Leftover rules are only logged here; the start goes on.
  if (auto s = removeMarkedRules(ctx); !s.ok()) {
    base::Log("zantrivola: rules left by an earlier core: " +
              redact::sanitizeRuntimeText(s.error().text()));
  }
  if (mode == "local_proxy") {
    if (auto s = ensureProxyPortsAvailable(); !s.ok()) return s;
  }
  // From this write on, every failure path removes the config through dropDocument.
  if (auto s = base::WritePrivateFile(file, document); !s.ok()) {
    return base::Wrap("写入 runtime config 失败", s.error());
  }
  // The document holds the node's password or UUID: it lives only as long as its core.
  auto dropDocument = [file] {
    std::error_code ec;
    fs::remove(file, ec);
  };
  // Only TUN starts pass true, so only they run the config check and can report CheckPassed.
  if (check) {
    if (auto s = runSingBoxCheck(*st_->launcher, ctx, corePath, file); !s.ok()) {
      dropDocument();
      return s;
    }
  }
  const std::string marker = (dir / kTunMarkerName).string();
  if (mode == "tun") {
    // Written before the core can add a rule: whatever ends it uncleanly, the rules are found.
    const base::OrderedJSON named{{"ruleFirst", kCoreRuleFirst}, {"ruleLast", kCoreRuleLast}};
    if (auto s = base::WritePrivateFile(marker, base::DumpCompact(named)); !s.ok()) {
      return base::Wrap("写入 runtime 标记失败", s.error());
    }
  }

  platform::LaunchOptions options{
      corePath, {"run", "-c", file}, dir.string(), platform::OutputMode::kPipes};
  hideCommandWindow(options);
  // With file capabilities the core would outlive a killed client without its guard.
  options.guarded = true;
  auto launched = st_->launcher->Launch(options);
  if (!launched.ok()) {
    std::error_code ec;
    // The marker goes too because no core ran to add rules.
    fs::remove(marker, ec);  // no core ran
    dropDocument();
    return base::Error("启动 sing-box 失败: " +
                       redact::sanitizeRuntimeText(launched.error().text()));
  }
  auto proc = std::make_shared<Managed>();
  proc->cmd = std::move(launched.value());
  auto out = proc->cmd->TakeStdout();
  auto errPipe = proc->cmd->TakeStderr();
  // Both pipes are required; without one, the core is killed and the start fails.
  if (!out) {
    (void)proc->cmd->Kill();
    dropDocument();
    return base::Error("捕获 sing-box stdout 失败: pipe unavailable");
  }
  if (!errPipe) {
    (void)proc->cmd->Kill();
    dropDocument();
    return base::Error("捕获 sing-box stderr 失败: pipe unavailable");
  }
  std::uint64_t generation;
  {
    std::lock_guard lock(st_->mu);
    // The new generation, the cleared output list and the new process are set in one critical
    // section, so lines from older readers stop landing from this moment.
    generation = ++st_->outputGeneration;
    proc->generation = generation;
    st_->process = proc;
    st_->runtimeLock = std::move(*runtimeLock);
    st_->startedAt = env_->Now();
    st_->node = draft.Node.PublicCopy();
    st_->mode = mode;
    st_->configChecked = check;
    st_->lastOutput.clear();
  }
  writeStrayRecord(*proc, mode);

  auto st = st_;
  // Counts the two readers; each marks done at the end of its stream.
  auto readersLeft = std::make_shared<Counter>(2);
  for (auto* pipe : {&out, &errPipe}) {
    base::WorkerPool::Shared().Post(
        [st, proc, generation, readersLeft,
         reader = std::shared_ptr<platform::PipeReader>(std::move(*pipe))] {
          scanOutput(st, generation, *reader, proc->started);
          readersLeft->Done();
        });
  }
  base::WorkerPool::Shared().Post(
      [st, proc, ctx, readersLeft, dropDocument, onEnded = onCoreEnded] {
        // Waits on the start's context: when that context ends, the core is terminated, then
        // killed if needed.
        auto status = proc->cmd->Wait(ctx);
        bool byItself = status.ok();
        if (!status.ok()) {
          // The start's context ended: the core goes with it, cleaning up when it can.
          if (proc->cmd->Terminate())
            status = proc->cmd->Wait(base::Context::Background().WithTimeout(kStopWait));
          if (!status.ok()) {
            (void)proc->cmd->Kill();
            status = proc->cmd->Wait(base::Context::Background());
          }
        }
        // The config is removed as soon as the core is gone, however it ended.
        dropDocument();
        // Gives the readers up to kReaderGrace to record the last lines before done fires, so
        // error messages can quote them.
        readersLeft->WaitFor(kReaderGrace);
        // err holds either a failed wait or a nonzero exit described by its text.
        if (!status.ok()) {
          proc->err = status.error();
        } else if (!status.value().ok()) {
          proc->err = base::Error(status.value().Text());
        }
        {
          std::lock_guard lock(st->mu);
          // onCoreEnded only runs for a core that ended on its own after its start was accepted
          // and without a stop request, so neither a failed start nor a requested stop triggers
          // it.
          byItself = byItself && proc->established && !proc->stopRequested;
        }
        // done fires before onEnded so the callback already sees the core as ended.
        proc->done.Fire();
        if (byItself && onEnded) onEnded();
      });

  // Returns early if ctx ends; the watcher is then already stopping the core, and the check below
  // reports the failed start.
  ctx.Sleep(kEarlyExitWindow);

  std::lock_guard lock(st_->mu);
  // isRunningLocked reaps first, so a core that ended within the window fails this check. A
  // process replaced by a newer start fails it too.
  if (st_->isRunningLocked() && st_->process == proc) {
    proc->established = true;
    return base::Ok();
  }
  std::string text = "sing-box 启动后已退出";
  // The last line is quoted only while the output list still belongs to this core.
  if (st_->outputGeneration == generation && !st_->lastOutput.empty()) {
    text += ": " + st_->lastOutput.back();
  }
  return base::Error(text);
}

// Polls in 50 ms slices until the core's started line. It fails at once without a process, reports
// an exit with its last line, and ends on ctx or after kStartedWait with a time-out kind.
base::Status Runner::waitStarted(const base::Context& ctx) {
  std::shared_ptr<Managed> proc;
  {
    std::lock_guard lock(st_->mu);
    proc = st_->process;
  }
  if (!proc) return base::Error("TUN 尚未启动");
  const auto until = std::chrono::steady_clock::now() + kStartedWait;
  while (!proc->started.WaitFor(std::chrono::milliseconds(50), &ctx)) {
    if (proc->done.Fired()) {
      std::string text = "sing-box 启动后已退出";
      std::lock_guard lock(st_->mu);
      if (st_->outputGeneration == proc->generation && !st_->lastOutput.empty()) {
        text += ": " + st_->lastOutput.back();
      }
      return base::Error(text);
    }
    if (auto err = ctx.Err()) return *err;
    if (std::chrono::steady_clock::now() >= until) {
      return base::Error("sing-box 未在 10 秒内完成启动", base::ErrorKind::kTimeout);
    }
  }
  return base::Ok();
}

base::Status Runner::stop(const base::Context& ctx, const std::string& mode) {
  std::shared_ptr<Managed> proc;
  bool tun = false;
  {
    std::lock_guard lock(st_->mu);
    // Reaping first means a core that already ended counts as stopped and answers Ok.
    st_->reapLocked();
    if (!st_->process) return base::Ok();
    if (!mode.empty() && mode != st_->mode) return base::Error(modeConflictError(st_->mode, mode));
    proc = st_->process;
    tun = st_->mode == "tun";
  }
  if (!proc->cmd) return base::Error("停止 sing-box 失败: 子进程句柄不可用");
  {
    std::lock_guard lock(st_->mu);
    // Set before signalling so the watcher does not call onCoreEnded for this exit.
    proc->stopRequested = true;
  }
  // Where the platform can ask, the core first gets the chance to remove what it set up (in
  // TUN mode: its routing rules); a kill leaves them behind.
  if (proc->cmd->Terminate() && proc->done.WaitFor(kStopWait, &ctx)) {
    std::lock_guard lock(st_->mu);
    if (tun) {
      // A clean stop: the core removed its own rules.
      std::error_code ec;
      // The marker is removed only after a clean TUN stop, because only then did the core remove
      // its own rules.
      fs::remove(st_->runtimeFileLocked(kTunMarkerName), ec);
    }
    st_->reapLocked();
    return base::Ok();
  }
  // When ctx ends during the wait, the core is left running rather than killed.
  if (auto err = ctx.Err()) return *err;
  // A failed Kill is ignored when the core ended meanwhile.
  if (auto s = proc->cmd->Kill(); !s.ok() && !proc->done.Fired()) {
    return base::Error("停止 sing-box 失败: " + redact::sanitizeRuntimeText(s.error().text()));
  }
  if (!proc->done.WaitFor(kStopWait, &ctx)) {
    if (auto err = ctx.Err()) return *err;
    return base::Error("停止 sing-box 超时");
  }
  // Killed: what it set up is still there. The runtime folder stays ours until it is undone.
  std::unique_ptr<platform::FileLock> held;
  {
    std::lock_guard lock(st_->mu);
    // The lock is taken out before reaping, which would release it, and held until return while
    // the leftover rules are removed. That happens only if this process is still the current one.
    if (st_->process == proc) held = std::move(st_->runtimeLock);
    st_->reapLocked();
  }
  // A killed local proxy leaves nothing to undo.
  if (!tun) return base::Ok();
  if (auto s = removeMarkedRules(ctx); !s.ok()) {
    return base::Error("sing-box 已被强制结束，但未能移除它留下的路由规则: " +
                       redact::sanitizeRuntimeText(s.error().text()));
  }
  return base::Ok();
}

LocalProxyStatus Runner::Status() {
  std::lock_guard lock(st_->mu);
  st_->reapLocked();
  return statusLocked();
}

TunProxyStatus Runner::TunStatus() {
  std::lock_guard lock(st_->mu);
  st_->reapLocked();
  return tunStatusLocked();
}

runner::ConnectionStatus Runner::ConnectionStatus() {
  std::lock_guard lock(st_->mu);
  st_->reapLocked();
  return connectionStatusLocked();
}

// Does not reap, so the lines of a core that ended stay readable for its error.
std::vector<std::string> Runner::LastOutput() {
  std::lock_guard lock(st_->mu);
  return {st_->lastOutput.begin(), st_->lastOutput.end()};
}

// Does not reap, unlike isRunningLocked, so const callers can use it.
bool Runner::State::aliveLocked() const { return process && !process->done.Fired(); }

bool Runner::State::isRunningLocked() {
  reapLocked();
  return process != nullptr;
}

// Once done has fired, this clears the stray record, runtime lock, process, mode and check flag;
// node, startedAt and lastOutput stay.
void Runner::State::reapLocked() {
  if (process && process->done.Fired()) {
    removeStrayRecordLocked(process->cmd->pid());
    runtimeLock.reset();
    process.reset();
    mode.clear();
    configChecked = false;
  }
}

// What every status record says of a running core.
template <class Record>
void Runner::describeRunningLocked(Record& s) const {
  // Needs a live process; every caller checks Running first.
  s.PID = st_->process->cmd->pid();
  s.Node = st_->node;
  s.StartedAt = base::FormatRFC3339Local(st_->startedAt);
}

LocalProxyStatus Runner::statusLocked() {
  LocalProxyStatus s;
  s.Running = st_->aliveLocked() && st_->mode == "local_proxy";
  s.Message = s.Running ? "本地代理已启动，当前未接管系统网络" : "VPN 未连接";
  if (s.Running) describeRunningLocked(s);
  s.CoreInstalled = coreInstalled(st_->corePath);
  return s;
}

TunProxyStatus Runner::tunStatusLocked() {
  TunProxyStatus s;
  s.Running = st_->aliveLocked() && st_->mode == "tun";
  s.Message = s.Running ? "TUN 已连接，系统网络已接管。" : "VPN 未连接";
  if (s.Running) describeRunningLocked(s);
  s.TUNEnabled = s.Running;
  s.CoreInstalled = coreInstalled(st_->corePath);
  s.IsAdmin = adminCheck();
  // True only while TUN runs with a config that passed its check.
  s.CheckPassed = s.Running && st_->configChecked;
  return s;
}

runner::ConnectionStatus Runner::connectionStatusLocked() {
  runner::ConnectionStatus s;
  bool alive = st_->aliveLocked();
  if (alive && st_->mode == "tun") {
    s.State = "connected_tun";
    s.Message = "已连接，系统网络已接管";
    s.Mode = "tun";
  } else if (alive && st_->mode == "local_proxy") {
    s.State = "connected_local";
    s.Message = "本地代理已启动，当前未接管系统网络";
    s.Mode = "local_proxy";
  } else {
    s.State = "disconnected";
    s.Message = "未连接";
  }
  // Running follows the chosen state, so a live core in an unknown mode reports disconnected.
  s.Running = s.State != "disconnected";
  if (s.Running) describeRunningLocked(s);
  s.CoreInstalled = coreInstalled(st_->corePath);
  s.IsAdmin = adminCheck();
  s.CheckPassed = s.State == "connected_tun" && st_->configChecked;
  return s;
}

// The record of the launched core, so a later run can find it if this one crashes.
void Runner::writeStrayRecord(const Managed& proc, const std::string& mode) {
  // Recording the start time with the pid lets a later run tell this core from a process that
  // reused its pid. If the process cannot be identified, nothing is written; a failed write is
  // only logged.
  auto id = platform::IdentifyProcess(proc.cmd->pid());
  if (!id) return;
  base::OrderedJSON j{{"pid", id->pid}, {"startTime", id->start_time}, {"mode", mode}};
  fs::path path = fs::path(ConfigPath()).parent_path() / kStrayRecordName;
  if (auto s = base::WritePrivateFile(path.string(), base::DumpCompact(j)); !s.ok()) {
    base::Log("zantrivola: record core process: " + redact::sanitizeRuntimeText(s.error().text()));
  }
}

std::string Runner::State::runtimeFileLocked(const char* name) const {
  // Every runtime file lives beside the config file.
  return (fs::path(configPath).parent_path() / name).string();
}

void Runner::State::removeStrayRecordLocked(int pid) {
  fs::path path = runtimeFileLocked(kStrayRecordName);
  std::ifstream in(path);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsing without exceptions makes bad text a non-object, which leaves the file alone.
  auto j = base::JSON::parse(text, nullptr, false);
  // A record naming another pid is kept.
  if (j.is_object() && j.value("pid", 0) == pid) {
    std::error_code ec;
    fs::remove(path, ec);
  }
}

base::Result<std::unique_ptr<platform::FileLock>> Runner::lockRuntime() {
  std::string path;
  {
    std::lock_guard lock(st_->mu);
    path = st_->runtimeFileLocked(kRuntimeLockName);
  }
  return platform::FileLock::TryAcquire(path);
}

// Answers false when this runner's core is running or the runtime lock is unavailable; the lock is
// held only for the duration of the call.
bool Runner::RecoverStrayCore(const base::Context& ctx) {
  std::lock_guard startLock(startMu_);
  {
    std::lock_guard lock(st_->mu);
    if (st_->isRunningLocked()) return false;
  }
  auto held = lockRuntime();
  if (!held.ok() || !*held) return false;
  return recoverStrayCoreStartLocked(ctx);
}

bool Runner::recoverStrayCoreStartLocked(const base::Context& ctx) {
  fs::path path = fs::path(ConfigPath()).parent_path() / kStrayRecordName;
  std::ifstream in(path);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  {
    // Our own live core is never a stray.
    std::lock_guard lock(st_->mu);
    if (st_->isRunningLocked()) return false;
  }
  std::error_code ec;
  // The record is removed before the kill is tried, so a record that fails to parse or to kill is
  // not tried again.
  fs::remove(path, ec);
  auto j = base::JSON::parse(text, nullptr, false);
  // pid must be an integer and startTime an unsigned number; anything else ends recovery.
  if (!j.is_object() || !j["pid"].is_number_integer() || !j["startTime"].is_number_unsigned()) {
    return false;
  }
  platform::ProcessIdentity id{j["pid"].get<int>(), j["startTime"].get<unsigned long long>()};
  std::string mode = j.value("mode", "");
  auto killed = platform::KillStrayProcess(id, ctx.WithTimeout(kStopWait));
  if (!killed.ok()) {
    base::Log("zantrivola: stop leftover core: " +
              redact::sanitizeRuntimeText(killed.error().text()));
    return false;
  }
  // A false value ends recovery with nothing logged.
  if (!killed.value()) return false;
  base::Log("zantrivola: stopped a core left by an earlier run (pid " + std::to_string(id.pid) +
            ")");
  // A stray TUN core may have left rules, so network recovery runs and its message is logged.
  if (mode == "tun") {
    auto r = recoverNetworkStartLocked(ctx);
    base::Log("zantrivola: network recovery after leftover TUN core: " + r.Message);
  }
  return true;
}

std::unique_ptr<Runner> NewRunnerWithPaths(const std::string& corePath,
                                           const std::string& configPath, RunnerOptions options,
                                           std::shared_ptr<Environment> environment) {
  return std::make_unique<Runner>(corePath, configPath, std::move(options), std::move(environment));
}

namespace {

class System final : public Environment {
 public:
  bool IsAdministrator(const std::string& corePath) override {
    return defaultAdminChecker(corePath);
  }
  base::Result<std::string> ExecutablePath() override { return platform::ExecutablePath(); }
  FlushOutcome FlushDNS(platform::Launcher& launcher, const base::Context& ctx) override {
    return defaultRunFlushDNS(launcher, ctx);
  }
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<Environment> SystemEnvironment() {
  // Built once on first use; every later call shares the same instance.
  static const std::shared_ptr<Environment> system = std::make_shared<System>();
  return system;
}

RunnerOptions runnerOptionsFor(const appmeta::Deployment& deployment) {
  RunnerOptions options;
  // Copies the three deployment fields the runner uses.
  options.connectivityCheckURL = deployment.connectivity_url;
  options.testPageURL = deployment.test_page_url;
  options.extraCAFile = deployment.ca_file;
  return options;
}

std::unique_ptr<Runner> NewRunner(const std::string& name, RunnerOptions options,
                                  std::shared_ptr<Environment> environment) {
  if (!environment) environment = SystemEnvironment();
  std::string dataDir = defaultDataDir(name);
  // The core path is chosen from the program's own path and the data folder.
  std::string corePath =
      selectCorePath(programCorePath([&] { return environment->ExecutablePath(); }), dataDir);
  // The local config lives at runtime/config.json under the data folder, and the TUN config goes
  // beside it.
  std::string configPath = (fs::path(dataDir) / "runtime" / "config.json").string();
  return NewRunnerWithPaths(corePath, configPath, std::move(options), std::move(environment));
}

}  // namespace zantrivola::runner
