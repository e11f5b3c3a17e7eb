/*
 * Starts, watches and kills child processes for tests. Start resolves the program and prepares
 * argv, the environment and the descriptors before fork. The child then puts itself in its own
 * process group, asks to be killed when its parent thread dies, and execs with stdin from
 * /dev/null and both stdout and stderr appended to the output file. Running, Wait and Kill share
 * pid_ and exit_code_: once the child is reaped its code is kept, and pid_ stays set until Kill
 * clears it. RunCommand builds on Start and Wait to run a command to its end through a scratch
 * file.
 */
#include "rig/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace zantrivola::rig {
namespace {

int StatusToCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 128 + 9 = 137. Anything else, such as a stopped child,
  // gives -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Inherited entries whose name is also in `extra` are dropped, so the appended value replaces
    // them. Entries without '=' are kept as they are.
    if (eq != std::string::npos && extra.count(entry.substr(0, eq)) != 0) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // Without PATH, a fixed system list is searched. Empty components are skipped rather than taken
  // as the current folder, and the first executable match wins.
  std::stringstream ss(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

base::Result<Process> Process::Start(ProcessOptions options) {
  std::vector<std::string> argv = options.argv;
  if (!options.netns.empty()) {
    // With a namespace, the command becomes `ip netns exec <name> ...`, so the program looked up
    // below is ip.
    argv.insert(argv.begin(), {"ip", "netns", "exec", options.netns});
  }
  if (argv.empty()) return base::Error("start process: empty command line");
  std::string program = FindProgram(argv[0]);
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
    return base::Error("start process: program not found: " + argv[0]);
  }
  if (options.output.empty()) return base::Error("start process: no output file given");

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> cargv;
  // cargv and cenv point into argv and env, which stay alive in this frame until execve.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env = BuildEnv(options.env);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string cwd = options.cwd.string();
  std::string out = options.output.string();
  // O_CLOEXEC keeps these descriptors out of the exec'd program. Only the copies that dup2 makes
  // onto 0, 1 and 2 survive.
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out_fd < 0)
    return base::Error("start process: open output: " + std::string(std::strerror(errno)));
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out_fd);
    ::close(null_fd);
    return base::Error("start process: fork: " + std::string(std::strerror(errno)));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come, so the child gives
    // up with 127.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask survives exec, so it is cleared for the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    // The child exits with 126 for a bad working folder and 127 for a failed exec, the same codes
    // a shell uses.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from the parent, so a kill right after Start reaches the group
  ::close(out_fd);
  ::close(null_fd);
  Process p;
  p.pid_ = pid;
  p.output_ = options.output;
  return p;
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), exit_code_(other.exit_code_), output_(std::move(other.output_)) {
  // Setting -1 turns the moved-from object's Kill into a no-op.
  other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child held before is killed and reaped before the new one is taken over.
    Kill();
    pid_ = other.pid_;
    exit_code_ = other.exit_code_;
    output_ = std::move(other.output_);
    other.pid_ = -1;
  }
  return *this;
}

Process::~Process() { Kill(); }

bool Process::Running() {
  if (pid_ <= 0 || exit_code_) return false;
  int status = 0;
  // With WNOHANG, r is 0 while the child runs and equals pid_ once it is reaped. A failure, for
  // example no such child, reports not running and records no exit code.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_code_ = StatusToCode(status);
    ::kill(-pid_, SIGKILL);  // whatever it left in its group goes too
    return false;
  }
  return r == 0;
}

std::optional<int> Process::Wait(const base::Context& ctx) {
  while (Running()) {
    if (!ctx.Sleep(std::chrono::milliseconds(10))) return std::nullopt;
  }
  return exit_code_;
}

void Process::Kill() {
  if (pid_ <= 0) return;
  // A child that was already reaped only has its group left to kill.
  if (!exit_code_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the wait ends with the child reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = StatusToCode(status);
  } else {
    ::kill(-pid_, SIGKILL);
  }
  pid_ = -1;
}

std::string Process::Output() const {
  std::ifstream in(output_, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                       const std::filesystem::path& scratch,
                                       const base::Context& ctx,
                                       const std::map<std::string, std::string>& env,
                                       const std::filesystem::path& cwd) {
  static std::atomic<int> counter{0};
  // The pid and the counter make the file name unique across processes and calls that share one
  // scratch folder.
  std::filesystem::path out = scratch / ("command-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter++) + ".out");
  auto p = Process::Start({.argv = argv, .cwd = cwd, .env = env, .output = out, .netns = {}});
  if (!p.ok()) return p.error();
  auto code = p->Wait(ctx);
  CommandResult result;
  // The output is read before the file is removed. On a time-out it is read too and goes into the
  // error text.
  result.output = p->Output();
  std::error_code ec;
  std::filesystem::remove(out, ec);
  if (!code) {
    p->Kill();
    return base::Error("run " + argv[0] + ": did not end in time: " + result.output,
                       base::ErrorKind::kTimeout);
  }
  result.exit_code = *code;
  return result;
}

}  // namespace zantrivola::rig
