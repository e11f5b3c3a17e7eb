// Child processes: launch, output pipes, forced kill, bounded waits.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zantrivola::platform {

// Where a child's standard output and error go.
enum class OutputMode {
  kDiscard,   // both to the null device
  kPipes,     // one pipe each for standard output and standard error
  kCombined,  // both into one pipe (read through stdout())
};

// What to start.
struct LaunchOptions {
  std::string program;            // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // arguments after the program name
  std::string workdir;            // working folder; empty keeps the client's
  OutputMode output = OutputMode::kDiscard;
  // Start without a console window (meaningful on Windows only).
  bool hide_window = false;
  // Linux: start through a guard, a forked copy of the client without capabilities that holds
  // no descriptor of the client's, which ends the program (a stop request, then a forced kill
  // after 3 s) when the client dies. Linux drops the parent-death signal when it starts a
  // program that carries file capabilities, so such a program dies with the client only this
  // way. The child's pid() is the program's.
  bool guarded = false;
};

// The read end of a child's output pipe. Owns its descriptor.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Reads up to `n` bytes; 0 at the end of the stream; an error when reading fails.
  base::Result<size_t> Read(char* buf, size_t n);

 private:
  int fd_ = -1;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  bool ok() const { return code == 0; }
  // "exit status 3" or "signal: killed", the way the core's callers report it.
  std::string Text() const;
};

// A launched child. The child runs in its own process group and is killed when the client
// ends. All methods are safe from any thread.
class Child {
 public:
  virtual ~Child() = default;
  virtual int pid() const = 0;
  // The output pipes per LaunchOptions::output; null when not piped or already taken.
  virtual std::unique_ptr<PipeReader> TakeStdout() = 0;
  virtual std::unique_ptr<PipeReader> TakeStderr() = 0;
  // Forced termination of the child and its process group. Succeeds when the child has
  // already ended; never signals a process that merely reuses the child's id.
  virtual base::Status Kill() = 0;
  // Asks the child and its process group to end (Linux: SIGTERM), so it can undo what it set
  // up; false where the platform has no such request (then only Kill ends it).
  virtual bool Terminate() { return false; }
  // Waits until the child ends (and reaps it) or `ctx` ends (then the context's error).
  virtual base::Result<ExitStatus> Wait(const base::Context& ctx) = 0;
  // True once Wait has seen the end.
  virtual bool Exited() const = 0;
};

// Starts children from one long-lived thread. Children die with the client; on Linux the
// parent-death signal is tied to the forking thread, so forks must not come from the
// short-lived threads that run bound operations. Own one Launcher for as long as any of its
// children may run.
class Launcher {
 public:
  Launcher();
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Starts the program. Error text names the program and the cause ("exec /x: ...").
  base::Result<std::unique_ptr<Child>> Launch(const LaunchOptions& options);

 private:
  void Loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool quit_ = false;
  std::thread thread_;
};

// What Run collected.
struct RunResult {
  std::string output;                // standard output and error together
  std::optional<ExitStatus> status;  // set when the child ended on its own
  std::optional<base::Error> error;  // launch failure, non-zero exit, or the context's end
};

// RunCommand: runs a command to its end with combined output; when `ctx` ends first the child is
// killed and `error` is the context's error. A non-zero exit gives an error whose text is
// ExitStatus::Text.
RunResult RunCommand(Launcher& launcher, const base::Context& ctx, LaunchOptions options);

// Waits for a started child while draining its standard output (when it has one), keeping at
// most 4 MiB of it; when `ctx` ends first the child is killed. The result as for RunCommand.
RunResult CollectRun(Child& child, const base::Context& ctx);

// Starts a program that outlives the client and is never waited for (a browser window).
// Its output goes to the null device.
base::Status LaunchDetached(const LaunchOptions& options);

// An identity of a running process that survives the client: its id plus its start time
// (Linux: /proc/PID/stat field 22), so a recycled id is never mistaken for it.
struct ProcessIdentity {
  int pid = 0;
  unsigned long long start_time = 0;
};

// The identity of a live process, or nullopt when no such process runs (zombies count as ended).
std::optional<ProcessIdentity> IdentifyProcess(int pid);

// Kills the process (and the group it leads) only when it still matches `identity`, then waits
// within `ctx` until it is gone. True when a matching process was found and killed.
base::Result<bool> KillStrayProcess(const ProcessIdentity& identity, const base::Context& ctx);

// The absolute path of `name` on PATH (or `name` itself when it contains a slash and is an
// executable file); nullopt when not found.
std::optional<std::string> LookPath(const std::string& name);

}  // namespace zantrivola::platform
