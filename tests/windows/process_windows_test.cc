// Child processes on Windows against real children (the probe): hidden start, captured
// output, arguments that survive the command line, deadlines, job-object kills.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/file_lock.h"
#include "platform/process.h"
#include "win_test_support.h"

namespace zantrivola::platform {
namespace {

using namespace std::chrono_literals;
using testing_win::AwaitProcessGone;
using testing_win::AwaitReport;
using testing_win::EnvGuard;
using testing_win::ProbePath;
using testing_win::TempDir;

// Every test starts with the probe's control variables cleared, so a value set by an earlier test
// cannot reach a probe started here, and with ZPROBE_REPORT naming report.txt in this test's own
// temporary folder. Members are destroyed in reverse order, so bg and launcher go before env and
// tmp.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probe reads these at start-up and any child inherits them, so each one is unset rather
    // than left as the last test set it.
    for (const wchar_t* v : {L"ZPROBE_STDOUT", L"ZPROBE_STDERR", L"ZPROBE_SLEEP_MS", L"ZPROBE_EXIT",
                             L"ZPROBE_SPAWN_SLEEPER", L"ZPROBE_LAUNCH"}) {
      env.Set(v, std::nullopt);
    }
    // Each probe started in this test writes its report here. The probe writes to a ".part" file
    // and renames it, so AwaitReport sees either nothing or a whole report.
    env.Set(L"ZPROBE_REPORT", report());
  }
  std::string report() const { return tmp.Join("report.txt"); }

  TempDir tmp;
  EnvGuard env;
  Launcher launcher;
  base::Context bg = base::Context::Background();
};

// kCombined puts both streams into r.output. Each line is searched for on its own, so the order in
// which the two streams arrive does not matter.
TEST_F(ProcessTest, HiddenChildOutputIsCapturedAndItStartsWithoutWindowInItsJob) {
  env.Set(L"ZPROBE_STDOUT", "out-line\n");
  env.Set(L"ZPROBE_STDERR", "err-line\n");
  LaunchOptions options{ProbePath(), {"first"}, tmp.path(), OutputMode::kCombined, true};
  RunResult r = RunCommand(launcher, bg.WithTimeout(20s), options);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_NE(r.output.find("out-line\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("err-line\n"), std::string::npos) << r.output;
  auto rep = AwaitReport(report());
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Get("useshowwindow"), "1");
  // The probe reports wShowWindow from its own startup info, so SW_HIDE here means the launcher
  // passed it with STARTF_USESHOWWINDOW set.
  EXPECT_EQ(rep->Get("showwindow"), std::to_string(SW_HIDE));
  // CREATE_NO_WINDOW: no console window at all. Wine gives none to a child of a console-less
  // test either way, so this check only bites on Windows itself.
  EXPECT_EQ(rep->Get("console"), "0");
  // The probe asks IsProcessInJob whether it runs inside any job object.
  EXPECT_EQ(rep->Get("injob"), "1");
  // This is a plain string comparison with the probe's GetCurrentDirectoryW result, so tmp.path()
  // must match it exactly.
  EXPECT_EQ(rep->Get("cwd"), tmp.path());
}

// kPipes gives stdout and stderr separate readers. Stderr is drained on its own thread while
// stdout is read here, so neither stream waits on the other being read.
TEST_F(ProcessTest, PipesKeepTheStreamsApart) {
  env.Set(L"ZPROBE_STDOUT", "to-stdout");
  env.Set(L"ZPROBE_STDERR", "to-stderr");
  auto child = launcher.Launch({ProbePath(), {}, "", OutputMode::kPipes, true});
  ASSERT_TRUE(child.ok()) << child.error().text();
  // Reads until Read reports zero bytes (end of stream) or fails, and returns whatever was
  // gathered up to then.
  auto readAll = [](std::unique_ptr<PipeReader> p) {
    std::string s;
    char buf[256];
    for (;;) {
      auto n = p->Read(buf, sizeof buf);
      if (!n.ok() || n.value() == 0) return s;
      s.append(buf, n.value());
    }
  };
  auto out = child.value()->TakeStdout();
  auto err = child.value()->TakeStderr();
  ASSERT_TRUE(out && err);
  EXPECT_FALSE(child.value()->TakeStdout());  // taken once
  std::string errText;
  std::thread errReader([&] { errText = readAll(std::move(err)); });
  EXPECT_EQ(readAll(std::move(out)), "to-stdout");
  errReader.join();
  EXPECT_EQ(errText, "to-stderr");
  // ZPROBE_EXIT is unset, so the probe's atoi of an empty string returns 0 and the status is a
  // success.
  auto st = child.value()->Wait(bg.WithTimeout(20s));
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st.value().ok());
  EXPECT_TRUE(child.value()->Exited());
}

// The cases cover the command-line quoting rules: an empty argument, an embedded quote, trailing
// backslashes, backslashes before a quote, non-ASCII text and a space inside an option value. The
// probe reports each argv entry back as UTF-8.
TEST_F(ProcessTest, ArgumentsSurviveTheCommandLine) {
  std::vector<std::string> args = {
      "plain",         "with space",      "",
      "quote\"inside", "trailing\\",      "tail\\\\ space\\",
      "a\\\"b",        "控制台 关闭 VPN", "--user-data-dir=C:\\Users\\x y\\profile"};
  RunResult r = RunCommand(launcher, bg.WithTimeout(20s),
                           {ProbePath(), args, "", OutputMode::kCombined, true});
  ASSERT_FALSE(r.error) << r.error->text();
  auto rep = AwaitReport(report());
  ASSERT_TRUE(rep);
  // args[0] in the report is the program itself, so there is one more entry than was passed.
  ASSERT_EQ(rep->args.size(), args.size() + 1);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(rep->args[i + 1], args[i]) << i;
}

// A nonzero exit yields both an error and a status carrying the code.
TEST_F(ProcessTest, ExitStatusAndLaunchFailuresAreReported) {
  env.Set(L"ZPROBE_EXIT", "3");
  RunResult r =
      RunCommand(launcher, bg.WithTimeout(20s), {ProbePath(), {}, "", OutputMode::kCombined, true});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "exit status 3");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->code, 3);

  // A bare name is searched on PATH, and failing that search gives kNotFound with this text.
  auto missing =
      launcher.Launch({"zantrivola-no-such-program", {}, "", OutputMode::kDiscard, true});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "exec: \"zantrivola-no-such-program\": executable file not found in %PATH%");
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));

  auto missingPath = launcher.Launch({tmp.Join("absent.exe"), {}, "", OutputMode::kDiscard, true});
  ASSERT_FALSE(missingPath.ok());
  // rfind(x, 0) == 0 checks that the text starts with x, because the system's reason follows the
  // prefix.
  EXPECT_EQ(missingPath.error().text().rfind("exec " + tmp.Join("absent.exe") + ": ", 0), 0u)
      << missingPath.error().text();
  EXPECT_TRUE(missingPath.error().Is(base::ErrorKind::kNotFound));

  // A working folder that does not exist fails the launch with a "chdir" error rather than an
  // "exec" one.
  auto badDir = launcher.Launch({ProbePath(), {}, tmp.Join("no-dir"), OutputMode::kDiscard, true});
  ASSERT_FALSE(badDir.ok());
  EXPECT_EQ(badDir.error().text().rfind("chdir " + tmp.Join("no-dir") + ": ", 0), 0u)
      << badDir.error().text();
}

// The probe would sleep 60 s. The 700 ms deadline must kill it, and the 10 s bound on elapsed time
// checks that the kill happened promptly instead of waiting for the sleep to end.
TEST_F(ProcessTest, HangingChildIsKilledAtTheDeadline) {
  env.Set(L"ZPROBE_SLEEP_MS", "60000");
  env.Set(L"ZPROBE_STDOUT", "before-hang");
  auto started = std::chrono::steady_clock::now();
  RunResult r = RunCommand(launcher, bg.WithTimeout(700ms),
                           {ProbePath(), {}, "", OutputMode::kCombined, true});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(base::ErrorKind::kDeadlineExceeded)) << r.error->text();
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.output, "before-hang");  // what it wrote before the kill is kept
  EXPECT_LT(took, 10s);

  // Wait itself: the deadline ends the wait, not the child; Kill ends the child.
  auto child = launcher.Launch({ProbePath(), {}, "", OutputMode::kDiscard, true});
  ASSERT_TRUE(child.ok());
  auto waited = child.value()->Wait(bg.WithTimeout(300ms));
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(base::ErrorKind::kDeadlineExceeded));
  DWORD pid = static_cast<DWORD>(child.value()->pid());
  EXPECT_TRUE(testing_win::ProcessAlive(pid));
  ASSERT_TRUE(child.value()->Kill().ok());
  auto end = child.value()->Wait(bg.WithTimeout(10s));
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end.value().Text(), "exit status 1");
  EXPECT_TRUE(child.value()->Kill().ok());  // again, after the end: still fine
  // IdentifyProcess finds nothing for a pid whose process has ended.
  EXPECT_FALSE(IdentifyProcess(static_cast<int>(pid)));
}

// With ZPROBE_SPAWN_SLEEPER the probe starts its sleeper with a plain CreateProcessW, not through
// any Launcher. Killing the probe must still end that grandchild.
TEST_F(ProcessTest, KillEndsWhatTheChildStarted) {
  env.Set(L"ZPROBE_SPAWN_SLEEPER", "1");
  env.Set(L"ZPROBE_SLEEP_MS", "60000");
  auto child = launcher.Launch({ProbePath(), {}, "", OutputMode::kDiscard, true});
  ASSERT_TRUE(child.ok());
  auto rep = AwaitReport(report());
  ASSERT_TRUE(rep);
  DWORD grandchild = static_cast<DWORD>(std::stoul(rep->Get("grandchild")));
  EXPECT_TRUE(testing_win::ProcessAlive(grandchild));
  ASSERT_TRUE(child.value()->Kill().ok());
  EXPECT_TRUE(AwaitProcessGone(grandchild, 10s));
}

// The probe is started here with a plain CreateProcessW, so this test's Launcher holds nothing of
// it. Only the probe's own static Launcher owns the sleeping core.
TEST_F(ProcessTest, TheCoreDiesWithTheClient) {
  // The probe plays the client: it starts a sleeping child through its own Launcher and is
  // then killed outright, without any chance to clean up.
  env.Set(L"ZPROBE_LAUNCH", "1");
  env.Set(L"ZPROBE_SLEEP_MS", "60000");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + testing_win::Widen(ProbePath()) + L"\" client";
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
  ::CloseHandle(pi.hThread);
  auto rep = AwaitReport(report());
  ASSERT_TRUE(rep);
  // The probe's report carries the pid that its Launcher returned for the core.
  DWORD core = static_cast<DWORD>(std::stoul(rep->Get("grandchild")));
  EXPECT_TRUE(testing_win::ProcessAlive(core));
  // TerminateProcess ends the probe at once, so none of its own code runs before the core is
  // expected to go.
  ASSERT_TRUE(::TerminateProcess(pi.hProcess, 9));
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hProcess);
  EXPECT_TRUE(AwaitProcessGone(core, 10s));
}

// A process identity includes its start time. Shifting start_time by one must stop
// KillStrayProcess from matching: it returns ok(false) and leaves the process running.
TEST_F(ProcessTest, StrayProcessIsKilledOnlyWhenItsIdentityMatches) {
  env.Set(L"ZPROBE_SLEEP_MS", "60000");
  auto child = launcher.Launch({ProbePath(), {}, "", OutputMode::kDiscard, true});
  ASSERT_TRUE(child.ok());
  int pid = child.value()->pid();
  auto id = IdentifyProcess(pid);
  ASSERT_TRUE(id);
  ProcessIdentity other = *id;
  other.start_time += 1;
  auto wrong = KillStrayProcess(other, bg.WithTimeout(5s));
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(wrong.value());
  EXPECT_TRUE(testing_win::ProcessAlive(static_cast<DWORD>(pid)));
  // The exact identity matches, so the call reports true and the pid no longer identifies a live
  // process.
  auto right = KillStrayProcess(*id, bg.WithTimeout(10s));
  ASSERT_TRUE(right.ok());
  EXPECT_TRUE(right.value());
  EXPECT_FALSE(IdentifyProcess(pid));
}

// LaunchDetached still inherits ZPROBE_REPORT from SetUp. args[0] is the program path, which gives
// three entries, and useshowwindow=0 means no show-window override was passed.
TEST_F(ProcessTest, DetachedProgramStartsWithItsArgumentsAndANormalWindow) {
  ASSERT_TRUE(LaunchDetached({ProbePath(), {"--new-window", "https://a.example/x y"}}).ok());
  auto rep = AwaitReport(report());
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->args.size(), 3u);
  EXPECT_EQ(rep->args[2], "https://a.example/x y");
  EXPECT_EQ(rep->Get("useshowwindow"), "0");
  auto missing = LaunchDetached({"zantrivola-no-such-browser", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
}

// Folder a holds a folder named tool.exe and a file other.exe, and folder b holds tool.cmd and
// tool.exe. PATH lists a quoted, then an empty entry, then b. For "tool", the folder in a is
// skipped and b is tried in PATHEXT order, so .EXE is found before .CMD.
TEST_F(ProcessTest, LookPathFollowsPathOrderAndExtensions) {
  TempDir a, b;
  ::CreateDirectoryW(testing_win::Widen(a.Join("tool.exe")).c_str(),
                     nullptr);  // a folder never matches
  ASSERT_TRUE(testing_win::WriteFileBytes(b.Join("tool.cmd"), "x"));
  ASSERT_TRUE(testing_win::WriteFileBytes(b.Join("tool.exe"), "x"));
  ASSERT_TRUE(testing_win::WriteFileBytes(a.Join("other.exe"), "x"));
  env.Set(L"PATH", "\"" + a.path() + "\";;" + b.path());
  env.Set(L"PATHEXT", ".COM;.EXE;.BAT;.CMD");
  EXPECT_EQ(LookPath("tool"), b.Join("tool.exe"));      // PATHEXT order: .exe before .cmd
  EXPECT_EQ(LookPath("tool.cmd"), b.Join("tool.cmd"));  // an extension given is taken as is
  EXPECT_EQ(LookPath("other"), a.Join("other.exe"));    // a quoted entry is unquoted
  EXPECT_FALSE(LookPath("missing"));
  EXPECT_FALSE(LookPath(""));
  EXPECT_EQ(LookPath(b.Join("tool")), b.Join("tool.exe"));  // a path gets the extensions too
  // A full path that names a folder returns nothing, even though its name ends in .exe.
  EXPECT_FALSE(LookPath(a.Join("tool.exe")));
}

// The runtime folder's lock: one owner at a time, even within one process; a child started
// while it is held does not keep it (the handle is not inheritable).
TEST_F(ProcessTest, FileLockHasOneOwnerAndNoChildKeepsIt) {
  const std::string path = tmp.Join("core.lock");
  // TryAcquire succeeds with a non-null lock when it gets the lock. When someone else holds it, it
  // still succeeds but returns null, even within the same process.
  auto held = FileLock::TryAcquire(path);
  ASSERT_TRUE(held.ok()) << held.error().text();
  ASSERT_NE(*held, nullptr);
  auto second = FileLock::TryAcquire(path);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, nullptr);
  env.Set(L"ZPROBE_SLEEP_MS", "30000");
  // The child is started with default options while the lock is held, then keeps sleeping for 30
  // s.
  auto child = launcher.Launch({ProbePath(), {}});
  ASSERT_TRUE(child.ok()) << child.error().text();
  // Releasing here must free the lock, so the next acquire succeeds only if the running child did
  // not inherit the lock handle.
  held->reset();
  auto again = FileLock::TryAcquire(path);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_NE(*again, nullptr) << "the child kept the lock";
  (void)child.value()->Kill();
}

}  // namespace
}  // namespace zantrivola::platform
