#include "platform/process.h"

#include <grp.h>
#include <sys/capability.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/environment.h"
#include "platform/system.h"
#include "support/sandbox.h"

namespace zantrivola::platform {
namespace {
using namespace std::chrono_literals;
using zantrivola::testing::ReadFile;
using zantrivola::testing::WriteFile;

bool alive(int pid) { return IdentifyProcess(pid).has_value(); }

// Polls until the process is gone or `limit` passes.
bool goneWithin(int pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !alive(pid);
}

class ProcessTest : public zantrivola::testing::SandboxTest {
 protected:
  Launcher launcher;
};

TEST_F(ProcessTest, RunCollectsCombinedOutputInTheWorkingFolder) {
  auto dir = root() / "work";
  std::filesystem::create_directories(dir);
  auto r = RunCommand(
      launcher, base::Context::Background(),
      {"/bin/sh", {"-c", "pwd; echo \"$1\"; echo to-stderr >&2", "sh", "an arg"}, dir.string()});
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.output, dir.string() + "\nan arg\nto-stderr\n");
}

TEST_F(ProcessTest, RunReportsExitStatusAndLaunchFailures) {
  auto r =
      RunCommand(launcher, base::Context::Background(), {"/bin/sh", {"-c", "echo no; exit 3"}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "exit status 3");
  EXPECT_EQ(r.output, "no\n");

  auto missing = RunCommand(launcher, base::Context::Background(), {(root() / "nope").string()});
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->Is(base::ErrorKind::kNotFound)) << missing.error->text();

  auto plain = root() / "not-executable";
  WriteFile(plain, "#!/bin/sh\n");
  auto denied = RunCommand(launcher, base::Context::Background(), {plain.string()});
  ASSERT_TRUE(denied.error);
  EXPECT_NE(denied.error->text().find("Permission denied"), std::string::npos)
      << denied.error->text();

  auto badDir = RunCommand(launcher, base::Context::Background(),
                           {"/bin/true", {}, (root() / "no-dir").string()});
  ASSERT_TRUE(badDir.error);
  EXPECT_NE(badDir.error->text().find("chdir"), std::string::npos);
}

TEST_F(ProcessTest, RunKillsTheWholeGroupAtTheDeadline) {
  auto pidFile = root() / "grandchild";
  auto start = std::chrono::steady_clock::now();
  auto r =
      RunCommand(launcher, base::Context::Background().WithTimeout(300ms),
                 {"/bin/sh", {"-c", "sleep 60 & echo $! > \"$1\"; wait", "sh", pidFile.string()}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(base::ErrorKind::kDeadlineExceeded));
  EXPECT_LT(took, 3s);
  int grandchild = std::atoi(ReadFile(pidFile).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(goneWithin(grandchild, 2000ms));
}

TEST_F(ProcessTest, PipesSeparateStdoutAndStderr) {
  auto child =
      launcher.Launch({"/bin/sh", {"-c", "echo out; echo err >&2"}, "", OutputMode::kPipes});
  ASSERT_TRUE(child.ok()) << child.error().text();
  auto readAll = [](PipeReader& p) {
    std::string s;
    char buf[256];
    for (;;) {
      auto n = p.Read(buf, sizeof buf);
      if (!n.ok() || n.value() == 0) return s;
      s.append(buf, n.value());
    }
  };
  auto out = child.value()->TakeStdout();
  auto err = child.value()->TakeStderr();
  ASSERT_TRUE(out && err);
  EXPECT_EQ(readAll(*out), "out\n");
  EXPECT_EQ(readAll(*err), "err\n");
  auto status = child.value()->Wait(base::Context::Background());
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status.value().ok());
  EXPECT_TRUE(child.value()->Exited());
}

// The parent-death signal follows the forking thread: a child launched on behalf of a worker
// thread that has ended must keep running.
TEST_F(ProcessTest, ChildSurvivesTheEndOfTheThreadThatAskedForIt) {
  std::unique_ptr<Child> child;
  std::thread worker([&] {
    auto r = launcher.Launch({"/bin/sleep", {"30"}});
    ASSERT_TRUE(r.ok());
    child = std::move(r.value());
  });
  worker.join();
  ASSERT_TRUE(child);
  auto early = child->Wait(base::Context::Background().WithTimeout(500ms));
  ASSERT_FALSE(early.ok()) << "child ended when its requesting thread ended";
  EXPECT_TRUE(alive(child->pid()));
  ASSERT_TRUE(child->Kill().ok());
  auto status = child->Wait(base::Context::Background().WithTimeout(3s));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().Text(), "signal: killed");
  // Killing an ended child is not an error.
  EXPECT_TRUE(child->Kill().ok());
}

// A client that dies takes its children with it.
TEST_F(ProcessTest, ChildDiesWithTheClient) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    ::close(fds[0]);
    auto* l = new Launcher();  // never destroyed: the client "crashes"
    auto c = l->Launch({"/bin/sleep", {"60"}});
    int pid = c.ok() ? c.value()->pid() : -1;
    if (c.ok()) (void)c.value().release();
    (void)!::write(fds[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(fds[1]);
  int core = -1;
  ASSERT_EQ(::read(fds[0], &core, sizeof core), static_cast<ssize_t>(sizeof core));
  ::close(fds[0]);
  ::waitpid(client, nullptr, 0);
  ASSERT_GT(core, 0);
  EXPECT_TRUE(goneWithin(core, 3000ms));
}

// Linux drops the parent-death signal when a program with file capabilities starts, so such a
// program outlives a killed client unless it was started through the guard. Root only (setcap).
TEST_F(ProcessTest, GuardedProgramWithFileCapabilitiesDiesWithAKilledClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a program file capabilities";
  char tmpl[] = "/tmp/zantrivola-guard-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::chmod(tmpl, 0755);
  const std::filesystem::path capable = std::filesystem::path(tmpl) / "sleep";
  std::filesystem::copy_file("/bin/sleep", capable);
  cap_t caps = ::cap_from_text("cap_net_raw=ep");
  ASSERT_EQ(::cap_set_file(capable.c_str(), caps), 0);
  ::cap_free(caps);
  struct Case {
    bool guarded;
    bool wantGone;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
      ::close(fds[0]);
      // An unprivileged client, for whom the program's capabilities are a gain.
      gid_t none[] = {65534};
      if (::setgroups(1, none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
      auto* l = new Launcher();  // never destroyed: the client is killed
      LaunchOptions options{capable.string(), {"60"}};
      options.guarded = c.guarded;
      auto child = l->Launch(options);
      int pid = child.ok() ? child.value()->pid() : -1;
      if (child.ok()) (void)child.value().release();
      (void)!::write(fds[1], &pid, sizeof pid);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    int program = -1;
    ASSERT_EQ(::read(fds[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
    ::close(fds[0]);
    ASSERT_GT(program, 0);
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(program) + "/comm"), "sleep\n");
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    EXPECT_EQ(goneWithin(program, 1000ms), c.wantGone) << (c.guarded ? "guarded" : "unguarded");
    ::kill(program, SIGKILL);
  }
  std::filesystem::remove_all(tmpl);
}

// The guard holds none of the client's descriptors, so a lock, socket or pipe of the client's
// is never kept open past it; a stop request reaches the program, and the guard ends the way
// the program did.
TEST_F(ProcessTest, GuardHoldsNothingOfTheClientAndEndsAsTheProgramDoes) {
  const auto leaked = root() / "open-without-cloexec";
  WriteFile(leaked, "x");
  int fd = ::open(leaked.c_str(), O_RDONLY);  // no O_CLOEXEC, as a careless library might
  ASSERT_GE(fd, 0);
  LaunchOptions options{"/bin/sleep", {"30"}};
  options.guarded = true;
  auto r = launcher.Launch(options);
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto& child = *r.value();
  auto stat = ReadFile("/proc/" + std::to_string(child.pid()) + "/stat");
  auto fields = stat.substr(stat.rfind(')') + 2);
  const int guard = std::stoi(fields.substr(fields.find(' ') + 1));
  ASSERT_NE(guard, ::getpid());
  std::vector<std::string> held;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(guard) + "/fd")) {
    held.push_back(std::filesystem::read_symlink(e.path()).string());
  }
  EXPECT_EQ(held.size(), 5u);  // the null device as 0-2, the two process handles it waits on
  for (const auto& target : held) EXPECT_NE(target, leaked.string());
  ASSERT_TRUE(child.Terminate());
  auto status = child.Wait(base::Context::Background().WithTimeout(3s));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().Text(), "signal: 15");
  EXPECT_FALSE(alive(guard));
}

// A guard killed by itself (the OOM killer, a process monitor) leaves a program that no
// parent-death signal reaches (one with file capabilities; here one that cleared it). The
// client's wait then stops the program as the guard would have (a forced kill for one that
// ignores the stop request) and reports the end only once the program is gone.
TEST_F(ProcessTest, GuardKilledAloneTakesItsProgramAlong) {
  if (!LookPath("setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds within;
  };
  for (const Case& c : {Case{"stops when asked", "exec sleep 60", 1000ms},
                        Case{"ignores the stop request", "trap '' TERM; exec sleep 60", 5000ms}}) {
    SCOPED_TRACE(c.name);
    LaunchOptions options{"setpriv", {"--pdeathsig", "clear", "--", "/bin/sh", "-c", c.script}};
    options.guarded = true;
    auto r = launcher.Launch(options);
    ASSERT_TRUE(r.ok()) << r.error().text();
    Child& child = *r.value();
    const int program = child.pid();
    // Until the shell has become the sleep, a stop request would still end it.
    const auto comm = "/proc/" + std::to_string(program) + "/comm";
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (ReadFile(comm) != "sleep\n" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(ReadFile(comm), "sleep\n");
    const int guard = ::getpgid(program);
    ASSERT_GT(guard, 0);
    ASSERT_NE(guard, program);
    int programFd = ::pidfd_open(program, 0);
    ASSERT_GE(programFd, 0);
    ASSERT_EQ(::kill(guard, SIGKILL), 0);
    auto waited = child.Wait(base::Context::Background().WithTimeout(c.within));
    ASSERT_TRUE(waited.ok()) << waited.error().text();
    pollfd gone{programFd, POLLIN, 0};
    EXPECT_EQ(::poll(&gone, 1, 0), 1) << "the end was reported while the program still runs";
    ::close(programFd);
    EXPECT_TRUE(child.Exited());
    ::kill(program, SIGKILL);
  }
}

TEST_F(ProcessTest, KillStrayProcessMatchesIdAndStartTime) {
  auto child = launcher.Launch({"/bin/sleep", {"30"}});
  ASSERT_TRUE(child.ok());
  int pid = child.value()->pid();
  auto id = IdentifyProcess(pid);
  ASSERT_TRUE(id);

  ProcessIdentity recycled{pid, id->start_time + 1};
  auto spared = KillStrayProcess(recycled, base::Context::Background().WithTimeout(3s));
  ASSERT_TRUE(spared.ok());
  EXPECT_FALSE(spared.value());
  EXPECT_TRUE(alive(pid));

  auto killed = KillStrayProcess(*id, base::Context::Background().WithTimeout(3s));
  ASSERT_TRUE(killed.ok()) << killed.error().text();
  EXPECT_TRUE(killed.value());
  EXPECT_FALSE(alive(pid));  // a zombie awaiting our reap counts as ended
  EXPECT_FALSE(IdentifyProcess(0));
}

TEST_F(ProcessTest, LaunchDetachedStartsWithExactArgumentsAndLeavesNoZombie) {
  auto record = root() / "args";
  auto script = root() / "bin" / "browser";
  WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + record.string() +
                        ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\n");
  ::chmod(script.c_str(), 0755);
  ASSERT_TRUE(LaunchDetached({script.string(), {"a b", "--x=1"}}).ok());
  for (int i = 0; i < 300 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadFile(record), "a b\n--x=1\n");
  // The intermediate child was reaped: nothing is left for us to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

  auto missing = LaunchDetached({(root() / "none").string()});
  EXPECT_FALSE(missing.ok());
}

TEST_F(ProcessTest, LookPathSearchesPathInOrder) {
  auto a = root() / "a";
  auto b = root() / "b";
  WriteFile(b / "tool", "#!/bin/sh\n");
  ::chmod((b / "tool").c_str(), 0755);
  WriteFile(a / "tool", "not executable");
  ::setenv("PATH", (a.string() + ":" + b.string()).c_str(), 1);
  EXPECT_EQ(LookPath("tool"), (b / "tool").string());
  EXPECT_FALSE(LookPath("missing"));
  EXPECT_FALSE(LookPath(""));
}

TEST_F(ProcessTest, DataDirFollowsXdgThenHomeThenTemp) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  };
  std::string tmp = (root() / "tmp").string();
  Case cases[] = {
      {"/x/config", "/h", "/x/config/zantrivola"},
      {nullptr, "/h", "/h/.config/zantrivola"},
      {"relative/dir", "/h", "/h/.config/zantrivola"},  // relative XDG values are ignored
      {"", nullptr, tmp + "/zantrivola"},
  };
  for (const auto& c : cases) {
    c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(DataDir("zantrivola"), c.want) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST_F(ProcessTest, AdministratorCheckMatchesEffectiveRights) {
  // Root here; an unprivileged child with no capabilities is asked through the same code.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to compare both sides";
  EXPECT_TRUE(IsAdministrator());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    char answer = ok ? (IsAdministrator() ? 'y' : 'n') : 'e';
    (void)!::write(fds[1], &answer, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  char answer = 0;
  ASSERT_EQ(::read(fds[0], &answer, 1), 1);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(answer, 'n');
}

// An administrator on Linux is whoever may run a root-owned core that carries cap_net_admin.
// Each case is answered by an unprivileged child (uid and gid 65534, no capabilities).
TEST(CoreGrantsTunTest, OnlyARootOwnedUnwritableExecutableCoreWithNetAdminCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files owners and capabilities";
  char tmpl[] = "/tmp/zantrivola-caps-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  ::chmod(tmpl, 0755);
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* caps;  // nullptr: none
    bool want;
  };
  const Case cases[] = {
      {"root core with the package's capabilities", 0, 0, 0755,
       "cap_net_admin,cap_net_raw,cap_net_bind_service=ep", true},
      {"group-executable core, user in the group", 0, 65534, 0750, "cap_net_admin=ep", true},
      {"group-executable core, user outside the group", 0, 0, 0750, "cap_net_admin=ep", false},
      {"no file capabilities", 0, 0, 0755, nullptr, false},
      {"permitted but not effective", 0, 0, 0755, "cap_net_admin=p", false},
      {"another capability only", 0, 0, 0755, "cap_net_raw=ep", false},
      {"writable by everyone", 0, 0, 0777, "cap_net_admin=ep", false},
      {"owned by the user", 65534, 65534, 0755, "cap_net_admin=ep", false},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    auto path = dir / ("core-" + std::to_string(paths.size()));
    testing::WriteFile(path, "#!/bin/sh\n");
    // chown clears file capabilities: owner first, then the capabilities.
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.caps != nullptr) {
      cap_t caps = ::cap_from_text(c.caps);
      ASSERT_NE(caps, nullptr);
      ASSERT_EQ(::cap_set_file(path.c_str(), caps), 0) << c.name;
      ::cap_free(caps);
    }
    paths.push_back(path.string());
  }
  paths.push_back((dir / "missing").string());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    gid_t none[] = {65534};
    bool ok = ::setgroups(1, none) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
    std::string answers;
    for (const auto& p : paths) answers += ok ? (CoreGrantsTun(p) ? 'y' : 'n') : 'e';
    (void)!::write(fds[1], answers.data(), answers.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char answers[64] = {};
  ASSERT_EQ(::read(fds[0], answers, sizeof answers), static_cast<ssize_t>(paths.size()));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(answers[i], cases[i].want ? 'y' : 'n') << cases[i].name;
  }
  EXPECT_EQ(answers[std::size(cases)], 'n') << "missing core";
  // Root needs no core's help, and the same core is no use to anyone on a nosuid mount
  // (not reproducible here without mounting).
  EXPECT_TRUE(IsAdministrator());
  std::filesystem::remove_all(dir);
}

// Settings the desktop host makes for itself and its web engine stay out of the programs it
// starts for the user; a value the user set is the user's and is passed on.
TEST(ChildEnvironmentTest, ProgramsDoNotInheritTheHostsOwnSettings) {
  ::setenv("ZANTRIVOLA_TEST_PLAIN", "plain", 1);
  ::setenv("ZANTRIVOLA_TEST_USERS", "users", 1);
  base::SetHostVariable("ZANTRIVOLA_TEST_HOST", "host");
  base::SetHostVariable("ZANTRIVOLA_TEST_USERS", "host");
  ASSERT_STREQ(std::getenv("ZANTRIVOLA_TEST_HOST"), "host");
  Launcher launcher;
  auto r = RunCommand(launcher, base::Context::Background(),
                      {"/bin/sh",
                       {"-c",
                        "echo ${ZANTRIVOLA_TEST_HOST-unset} ${ZANTRIVOLA_TEST_PLAIN-unset} "
                        "${ZANTRIVOLA_TEST_USERS-unset}"}});
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.output, "unset plain users\n");
  EXPECT_EQ(base::HostVariables(), std::vector<std::string>{"ZANTRIVOLA_TEST_HOST"});
}

TEST_F(ProcessTest, ExecutablePathIsThisTest) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(std::filesystem::path(exe.value()).filename(), "platform_test");
}

}  // namespace
}  // namespace zantrivola::platform
