// Child processes on Linux: fork from the launcher thread, own process group, parent-death
// signal, pidfd-based waiting so a reused process id is never signalled.
#include <fcntl.h>
#include <poll.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/environment.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/process.h"

namespace zantrivola::platform {
namespace {

std::string errnoText(int err) { return base::ErrnoText(err); }

// Closes a descriptor on scope exit unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int release() { return std::exchange(fd, -1); }
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class LinuxChild : public Child {
 public:
  // `program` is the started program's id: the child itself, or the guard's child, which
  // `program_fd` then watches (-1 when not guarded or already gone).
  LinuxChild(pid_t pid, pid_t program, int pidfd, int program_fd, int out, int err)
      : pid_(pid), program_(program), pidfd_(pidfd), programFd_(program_fd) {
    if (out >= 0) stdout_ = std::make_unique<PipeReader>(out);
    if (err >= 0) stderr_ = std::make_unique<PipeReader>(err);
  }
  ~LinuxChild() override {
    // A child that was never waited for is killed and reaped so it leaves no zombie.
    std::unique_lock lock(mu_);
    if (!reaped_) {
      signalLocked();
      lock.unlock();
      (void)Wait(base::Context::Background());
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    if (programFd_ >= 0) ::close(programFd_);
  }
  LinuxChild(const LinuxChild&) = delete;
  LinuxChild& operator=(const LinuxChild&) = delete;

  int pid() const override { return program_; }

  std::unique_ptr<PipeReader> TakeStdout() override {
    std::lock_guard lock(mu_);
    return std::move(stdout_);
  }
  std::unique_ptr<PipeReader> TakeStderr() override {
    std::lock_guard lock(mu_);
    return std::move(stderr_);
  }

  base::Status Kill() override {
    std::lock_guard lock(mu_);
    if (reaped_) return base::Ok();
    int err = signalLocked();
    if (err != 0 && err != ESRCH) return base::Error("kill: " + errnoText(err));
    return base::Ok();
  }

  bool Terminate() override {
    std::lock_guard lock(mu_);
    if (reaped_) return true;
    ::kill(-pid_, SIGTERM);
    ::pidfd_send_signal(pidfd_, SIGTERM, nullptr, 0);
    return true;
  }

  base::Result<ExitStatus> Wait(const base::Context& ctx) override {
    for (;;) {
      int watched = pidfd_;
      {
        std::lock_guard lock(mu_);
        if (reaped_) return status_;
        if (guardEndedAloneLocked()) {
          watched = programFd_;
        } else if (tryReapLocked()) {
          return status_;
        }
      }
      if (auto err = ctx.Err()) return *err;
      // Sleep on the pidfd; wake now and then to notice the context's end.
      int timeout_ms = 200;
      if (auto left = ctx.Remaining()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
        timeout_ms = static_cast<int>(std::min<long long>(timeout_ms, ms));
      }
      struct pollfd p {
        watched, POLLIN, 0
      };
      ::poll(&p, 1, timeout_ms);
    }
  }

  bool Exited() const override {
    std::lock_guard lock(mu_);
    return reaped_;
  }

 private:
  // Signals the group first (helpers the core may start), then the leader through its pidfd.
  int signalLocked() {
    ::kill(-pid_, SIGKILL);
    if (programFd_ >= 0) ::pidfd_send_signal(programFd_, SIGKILL, nullptr, 0);
    if (::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) != 0) return errno;
    return 0;
  }

  // True while the guard has ended but the program it started still runs (the guard was
  // killed by itself: the OOM killer, a process monitor). The program, no longer watched by
  // anyone, is then stopped here as the guard would have (a stop request, a forced kill after
  // 3 s); the guard stays unreaped meanwhile, so its id, which names the process group, cannot
  // pass to another process.
  bool guardEndedAloneLocked() {
    if (programFd_ < 0) return false;
    struct pollfd program {
      programFd_, POLLIN, 0
    };
    if (::poll(&program, 1, 0) > 0) return false;  // the program is gone: reap as usual
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0) {
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!orphanStopAt_) {
      orphanStopAt_ = now;
      ::kill(-pid_, SIGTERM);
      ::pidfd_send_signal(programFd_, SIGTERM, nullptr, 0);
    } else if (now - *orphanStopAt_ >= std::chrono::seconds(3)) {
      ::kill(-pid_, SIGKILL);
      ::pidfd_send_signal(programFd_, SIGKILL, nullptr, 0);
    }
    return true;
  }

  bool tryReapLocked() {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) {
      if (errno == ECHILD) {
        // Someone else reaped it (should not happen); report an unknown end.
        reaped_ = true;
        status_ = ExitStatus{-1, 0};
        return true;
      }
      return false;
    }
    if (info.si_pid == 0) return false;
    reaped_ = true;
    if (info.si_code == CLD_EXITED) {
      status_ = ExitStatus{info.si_status, 0};
    } else {
      status_ = ExitStatus{-1, info.si_status};
    }
    return true;
  }

  const pid_t pid_;
  const pid_t program_;
  const int pidfd_;
  const int programFd_;
  mutable std::mutex mu_;
  bool reaped_ = false;
  std::optional<std::chrono::steady_clock::time_point> orphanStopAt_;
  ExitStatus status_;
  std::unique_ptr<PipeReader> stdout_;
  std::unique_ptr<PipeReader> stderr_;
};

// Everything the forked child needs, prepared before fork so the child only makes
// async-signal-safe calls.
struct Prepared {
  std::string path;
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
};

base::Result<Prepared> prepare(const LaunchOptions& options) {
  Prepared p;
  if (options.program.find('/') != std::string::npos) {
    p.path = options.program;
  } else if (auto found = LookPath(options.program)) {
    p.path = *found;
  } else {
    return base::Error("exec: \"" + options.program + "\": executable file not found in $PATH",
                       base::ErrorKind::kNotFound);
  }
  p.argv_storage.push_back(options.program);
  for (const auto& a : options.args) p.argv_storage.push_back(a);
  for (auto& s : p.argv_storage) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  return p;
}

// Failure stages the child reports through the status pipe.
enum Stage : int { kStageChdir = 1, kStageExec = 2, kStageSetup = 3, kStageProgramPid = 4 };

[[noreturn]] void childFail(int fd, int stage) {
  int msg[2] = {stage, errno};
  ssize_t ignored = ::write(fd, msg, sizeof msg);
  (void)ignored;
  ::_exit(127);
}

struct SpawnSpec {
  // False: a detached program in a session of its own, started through an intermediate
  // child that exits at once, so init adopts it and it never becomes our zombie.
  bool bind_to_parent = true;
};

// What the forked side needs to start the program; prepared before fork.
struct ExecSpec {
  int report;  // status pipe
  int stdin_fd, out_fd, err_fd;
  const char* workdir;
  const char* path;
  char* const* argv;
  char* const* envp;
};

// In the forked child: clean signal state, standard descriptors, no stray descriptors, exec.
// Async-signal-safe calls only: the client has other threads.
[[noreturn]] void execProgram(const ExecSpec& x) {
  sigset_t none;
  sigemptyset(&none);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a forked child has one thread
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) (void)::signal(sig, SIG_DFL);
  if (::dup2(x.stdin_fd, 0) < 0 || ::dup2(x.out_fd, 1) < 0 || ::dup2(x.err_fd, 2) < 0) {
    childFail(x.report, kStageSetup);
  }
  // Descriptors another thread opened without O_CLOEXEC must not leak into the child.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  if (x.workdir != nullptr && ::chdir(x.workdir) != 0) childFail(x.report, kStageChdir);
  ::execve(x.path, x.argv, x.envp);
  childFail(x.report, kStageExec);
}

// Closes every descriptor from 3 up except `a` and `b` (both at least 3, a < b).
void closeAllBut(unsigned a, unsigned b) {
  if (a > 3) ::syscall(SYS_close_range, 3u, a - 1, 0u);
  if (b > a + 1) ::syscall(SYS_close_range, a + 1, b - 1, 0u);
  ::syscall(SYS_close_range, b + 1, ~0u, 0u);
}

// The guard (see LaunchOptions::guarded), in the forked child: starts the program as its own
// child, reports its id, lets go of everything of the client's, then waits for the first of
// the program's end and the client's (then: SIGTERM, SIGKILL after 3 s). It ends as the
// program ended. Stop requests to the process group reach the program; the guard itself
// holds them back, so it never ends before the program does.
[[noreturn]] void runGuard(const ExecSpec& x, int client_pidfd) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::signal(sig, SIG_DFL);
  }
  sigset_t held;
  sigemptyset(&held);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&held, sig);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a forked child has one thread
  ::sigprocmask(SIG_SETMASK, &held, nullptr);
  pid_t program = ::fork();
  if (program < 0) childFail(x.report, kStageSetup);
  if (program == 0) {
    // Kept when the program carries no file capabilities: then it also dies with the guard.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    execProgram(x);
  }
  int msg[2] = {kStageProgramPid, program};
  ssize_t ignored = ::write(x.report, msg, sizeof msg);
  (void)ignored;
  int program_fd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  if (program_fd < 0) {
    ::kill(program, SIGKILL);
    ::_exit(127);
  }
  for (int fd : {0, 1, 2}) ::dup2(x.stdin_fd, fd);
  closeAllBut(static_cast<unsigned>(std::min(client_pidfd, program_fd)),
              static_cast<unsigned>(std::max(client_pidfd, program_fd)));
  struct pollfd fds[2] = {{program_fd, POLLIN, 0}, {client_pidfd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ::kill(program, SIGKILL);
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      ::kill(program, SIGTERM);
      struct pollfd end {
        program_fd, POLLIN, 0
      };
      if (::poll(&end, 1, 3000) <= 0) ::kill(program, SIGKILL);
      break;
    }
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED) != 0 && errno == EINTR) {
  }
  if (info.si_code == CLD_EXITED) ::_exit(info.si_status);
  // Ended by a signal: end by the same one, so the client reads the program's own end.
  sigset_t none;
  sigemptyset(&none);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a forked child has one thread
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::kill(::getpid(), info.si_status);
  ::_exit(128 + info.si_status);
}

struct Forked {
  pid_t pid;      // our child
  pid_t program;  // the started program (the guard's child when guarded)
  int out;
  int err;
};

base::Result<Forked> forkExec(const LaunchOptions& options, const SpawnSpec& spec) {
  auto prepared = prepare(options);
  if (!prepared.ok()) return prepared.error();
  Prepared& p = prepared.value();

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return base::Error("pipe: " + errnoText(errno));
  Fd status_read(status_pipe[0]), status_write(status_pipe[1]);

  Fd out_read, out_write, err_read, err_write, null_fd;
  if (options.output == OutputMode::kDiscard) {
    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.fd < 0) return base::Error("open /dev/null: " + errnoText(errno));
  } else {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error("pipe: " + errnoText(errno));
    out_read.reset(fds[0]);
    out_write.reset(fds[1]);
    if (options.output == OutputMode::kPipes) {
      if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error("pipe: " + errnoText(errno));
      err_read.reset(fds[0]);
      err_write.reset(fds[1]);
    }
  }
  int child_out = options.output == OutputMode::kDiscard ? null_fd.fd : out_write.fd;
  int child_err = options.output == OutputMode::kPipes      ? err_write.fd
                  : options.output == OutputMode::kCombined ? out_write.fd
                                                            : null_fd.fd;
  int stdin_null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Fd stdin_fd(stdin_null);
  if (stdin_null < 0) return base::Error("open /dev/null: " + errnoText(errno));

  const char* workdir = options.workdir.empty() ? nullptr : options.workdir.c_str();
  pid_t parent = ::getpid();
  std::vector<char*> env = base::ChildEnvironment();
  env.push_back(nullptr);
  char** envp = env.data();
  const bool guarded = options.guarded && spec.bind_to_parent;
  Fd client_pidfd;
  if (guarded) {
    client_pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, parent, 0)));
    if (client_pidfd.fd < 0) return base::Error("pidfd_open: " + errnoText(errno));
  }
  const ExecSpec exec{status_write.fd, stdin_null,     child_out,     child_err,
                      workdir,         p.path.c_str(), p.argv.data(), envp};

  pid_t pid = ::fork();
  if (pid < 0) return base::Error("fork: " + errnoText(errno));
  if (pid == 0) {
    int report = status_write.fd;
    if (!spec.bind_to_parent) {
      if (::setsid() < 0) childFail(report, kStageSetup);
      pid_t grandchild = ::fork();
      if (grandchild < 0) childFail(report, kStageSetup);
      if (grandchild > 0) ::_exit(0);
    } else {
      if (::setpgid(0, 0) != 0) childFail(report, kStageSetup);
      // The guard watches the client through its pidfd instead: it must outlive the client.
      if (guarded) runGuard(exec, client_pidfd.fd);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(report, kStageSetup);
      // The parent may have died between fork and prctl.
      if (::getppid() != parent) ::_exit(127);
    }
    execProgram(exec);
  }

  status_write.reset();
  client_pidfd.reset();
  // Messages until the end of the stream: the guard's report of the program's id, and a
  // failure of the program's start.
  pid_t program = pid;
  int msg[2] = {0, 0};
  ssize_t n = 0;
  for (;;) {
    int got[2];
    ssize_t r = ::read(status_read.fd, got, sizeof got);
    if (r < 0 && errno == EINTR) continue;
    if (r < static_cast<ssize_t>(sizeof got)) break;
    if (got[0] == kStageProgramPid) {
      program = got[1];
    } else {
      msg[0] = got[0];
      msg[1] = got[1];
      n = r;
    }
  }
  if (!spec.bind_to_parent) ::waitpid(pid, nullptr, 0);
  if (n > 0) {
    if (spec.bind_to_parent) ::waitpid(pid, nullptr, 0);
    std::string what = msg[0] == kStageChdir  ? "chdir " + options.workdir
                       : msg[0] == kStageExec ? "exec " + p.path
                                              : "start " + p.path;
    return base::Error(what + ": " + errnoText(msg[1]),
                       msg[1] == ENOENT ? base::ErrorKind::kNotFound : base::ErrorKind::kGeneric);
  }
  return Forked{pid, program, out_read.release(), err_read.release()};
}

}  // namespace

PipeReader::~PipeReader() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> PipeReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return base::Error("read: " + errnoText(errno));
  }
}

base::Result<std::unique_ptr<Child>> spawnChild(const LaunchOptions& options) {
  auto forked = forkExec(options, SpawnSpec{});
  if (!forked.ok()) return forked.error();
  const Forked f = forked.value();
  int pidfd = ::pidfd_open(f.pid, 0);
  if (pidfd < 0) {
    int err = errno;
    ::kill(-f.pid, SIGKILL);
    ::waitpid(f.pid, nullptr, 0);
    if (f.out >= 0) ::close(f.out);
    if (f.err >= 0) ::close(f.err);
    return base::Error("pidfd_open: " + errnoText(err));
  }
  int program_fd = -1;
  if (f.program != f.pid) {
    // The guard's child, watched so that it never outlives a guard that died alone. The id is
    // checked after opening: while the guard is unreaped, only its own children carry its
    // process group, so a program that ended early and whose id was reused is never watched.
    program_fd = ::pidfd_open(f.program, 0);
    if (program_fd >= 0 && ::getpgid(f.program) != f.pid) {
      ::close(program_fd);
      program_fd = -1;
    }
  }
  return std::unique_ptr<Child>(new LinuxChild(f.pid, f.program, pidfd, program_fd, f.out, f.err));
}

base::Status LaunchDetached(const LaunchOptions& options) {
  LaunchOptions opts = options;
  opts.output = OutputMode::kDiscard;
  auto forked = forkExec(opts, SpawnSpec{false});
  if (!forked.ok()) return forked.error();
  return base::Ok();
}

std::optional<ProcessIdentity> IdentifyProcess(int pid) {
  if (pid <= 0) return std::nullopt;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buf, static_cast<size_t>(n));
  // The command name (field 2) may hold spaces and parentheses: fields resume after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto fields = base::Split(stat.substr(close + 1), " ");
  // fields[0] is empty (the space after ')'); state is field 3, start time field 22.
  if (fields.size() < 21) return std::nullopt;
  if (fields[1] == "Z" || fields[1] == "X") return std::nullopt;
  ProcessIdentity id{pid, 0};
  try {
    id.start_time = std::stoull(std::string(fields[20]));
  } catch (...) {
    return std::nullopt;
  }
  return id;
}

base::Result<bool> KillStrayProcess(const ProcessIdentity& identity, const base::Context& ctx) {
  auto current = IdentifyProcess(identity.pid);
  if (!current || current->start_time != identity.start_time) return false;
  // Hold the process through a pidfd so the signal cannot reach a successor with the same id.
  int pidfd = ::pidfd_open(identity.pid, 0);
  if (pidfd < 0)
    return errno == ESRCH ? base::Result<bool>(false)
                          : base::Error("pidfd_open: " + errnoText(errno));
  Fd guard(pidfd);
  current = IdentifyProcess(identity.pid);
  if (!current || current->start_time != identity.start_time) return false;
  if (::getpgid(identity.pid) == identity.pid) ::kill(-identity.pid, SIGKILL);
  if (::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return base::Error("kill: " + errnoText(errno));
  }
  for (auto cur = IdentifyProcess(identity.pid); cur && cur->start_time == identity.start_time;
       cur = IdentifyProcess(identity.pid)) {
    if (auto err = ctx.Err()) return *err;
    ctx.Sleep(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<std::string> LookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (auto dir : base::Split(path, ":")) {
    std::string candidate(dir.empty() ? "." : dir);
    candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace zantrivola::platform
