// The Windows system facilities: the administrator check and the DNS flush wired to the
// right commands (through an injected runner, and for real through stand-ins on PATH, since
// Wine's own "net session" and "ipconfig /flushdns" prove nothing), folders and browsers.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/system.h"
#include "platform/windows/system_windows.h"
#include "win_test_support.h"

namespace zantrivola::platform {
namespace {

using namespace std::chrono_literals;
using testing_win::AwaitReport;
using testing_win::EnvGuard;
using testing_win::ProbePath;
using testing_win::TempDir;

// Remembers the last command and answers with a prepared result.
struct FakeRunner {
  // Returned unchanged by every call of the runner from fn().
  RunResult answer;
  // Empty until the runner is first called, which is why the tests assert seen before reading it.
  std::optional<LaunchOptions> seen;
  std::optional<base::Context> ctx;
  // The lambda captures this, so the FakeRunner must outlive every runner it hands out.
  CommandRunner fn() {
    return [this](const base::Context& c, const LaunchOptions& o) {
      seen = o;
      ctx = c;
      return answer;
    };
  }
};

// Builds a result as a command exiting with code would: a nonzero code also sets an error whose
// text is the status text, e.g. exited(1) gives "exit status 1".
RunResult exited(int code) {
  RunResult r;
  r.status = ExitStatus{code, 0};
  if (code != 0) r.error = base::Error(r.status->Text());
  return r;
}

// Only exit code 0 counts as administrator; access denied, a failed launch and a timeout all read
// as not administrator.
TEST(AdminCheckTest, NetSessionDecides) {
  RunResult launchFailed;
  launchFailed.error = base::Error("exec: \"net\": executable file not found in %PATH%");
  RunResult timedOut;
  timedOut.error = base::Error::DeadlineExceeded();
  struct Case {
    const char* name;
    RunResult answer;
    bool admin;
  } cases[] = {{"exit 0", exited(0), true},
               {"exit 2 (access denied)", exited(2), false},
               {"launch failure", launchFailed, false},
               {"deadline", timedOut, false}};
  for (auto& c : cases) {
    FakeRunner fake{c.answer};
    EXPECT_EQ(IsAdministratorWith(fake.fn()), c.admin) << c.name;
    ASSERT_TRUE(fake.seen) << c.name;
    EXPECT_EQ(fake.seen->program, "net");
    EXPECT_EQ(fake.seen->args, std::vector<std::string>{"session"});
    EXPECT_TRUE(fake.seen->hide_window);
    EXPECT_EQ(fake.seen->output, OutputMode::kDiscard);
    // The runner's context must carry a deadline: since the fake answers at once, between 1.5 s
    // and 2 s left means the check gives "net session" about two seconds.
    auto left = fake.ctx->Remaining();
    ASSERT_TRUE(left);
    EXPECT_GT(*left, 1500ms);
    EXPECT_LE(*left, 2s);
  }
}

TEST(FlushDNSTest, IpconfigWithTheCallersContextAndRawOutput) {
  FakeRunner fake;
  fake.answer = exited(1);
  fake.answer.output = "\xb2\xd9\xd7\xf7\xca\xa7\xb0\xdc";  // GBK bytes from a Chinese console
  auto ctx = base::Context::Background().WithCancel();
  RunResult r = FlushDNSWith(fake.fn(), ctx);
  ASSERT_TRUE(fake.seen);
  EXPECT_EQ(fake.seen->program, "ipconfig");
  EXPECT_EQ(fake.seen->args, std::vector<std::string>{"/flushdns"});
  EXPECT_TRUE(fake.seen->hide_window);
  EXPECT_EQ(fake.seen->output, OutputMode::kCombined);
  // The output comes back byte for byte, not converted from the console's code page.
  EXPECT_EQ(r.output, fake.answer.output);
  EXPECT_EQ(r.error->text(), "exit status 1");
  // Cancelling after the call still ends the recorded context, which shows the runner received the
  // caller's context itself.
  ctx.Cancel();
  EXPECT_TRUE(fake.ctx->Done());  // the caller's context, not a copy with its own life
}

// The real commands, with stand-ins named net.exe and ipconfig.exe first on PATH.
class RealCommandTest : public ::testing::Test {
 protected:
  // Both names get a copy of the same probe, and bin goes first on PATH so it wins over the system
  // commands. The ZPROBE_ variables are cleared so a value left in the environment cannot change
  // what the probe does.
  void SetUp() override {
    for (const char* name : {"net.exe", "ipconfig.exe"}) {
      ASSERT_TRUE(::CopyFileW(testing_win::Widen(ProbePath()).c_str(),
                              testing_win::Widen(bin.Join(name)).c_str(), FALSE));
    }
    std::string path;
    win::GetEnv(L"PATH", path);
    env.Set(L"PATH", bin.path() + ";" + path);
    env.Set(L"ZPROBE_REPORT", report());
    for (const wchar_t* v : {L"ZPROBE_STDOUT", L"ZPROBE_STDOUT_HEX", L"ZPROBE_STDERR",
                             L"ZPROBE_SLEEP_MS", L"ZPROBE_EXIT"}) {
      env.Set(v, std::nullopt);
    }
  }
  std::string report() const { return tmp.Join("report.txt"); }
  // Waits for the probe's report. args[0] is the program, so exactly one argument was passed, and
  // the window fields show the launch asked for a hidden window.
  void expectLaunchedHidden(const std::string& arg) {
    auto rep = AwaitReport(report());
    ASSERT_TRUE(rep);
    ASSERT_EQ(rep->args.size(), 2u);
    EXPECT_EQ(rep->args[1], arg);
    EXPECT_EQ(rep->Get("useshowwindow"), "1");
    EXPECT_EQ(rep->Get("showwindow"), std::to_string(SW_HIDE));
    EXPECT_EQ(rep->Get("console"), "0");
  }

  TempDir bin, tmp;
  EnvGuard env;
};

TEST_F(RealCommandTest, AdministratorCheckRunsNetSessionHidden) {
  env.Set(L"ZPROBE_EXIT", "0");
  EXPECT_TRUE(IsAdministrator());
  expectLaunchedHidden("session");

  ::DeleteFileW(testing_win::Widen(report()).c_str());
  env.Set(L"ZPROBE_EXIT", "2");
  EXPECT_FALSE(IsAdministrator());
  expectLaunchedHidden("session");
}

// The probe sleeps 30 s, so only the check's own deadline can end it. At least 1.9 s shows it
// waited near two seconds, and under 8 s shows it did not wait for the probe.
TEST_F(RealCommandTest, AdministratorCheckGivesUpAfterTwoSeconds) {
  env.Set(L"ZPROBE_EXIT", "0");
  env.Set(L"ZPROBE_SLEEP_MS", "30000");
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(IsAdministrator());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 8s);
}

TEST_F(RealCommandTest, FlushRunsIpconfigHiddenAndKeepsItsBytes) {
  // "Windows IP 配置" as a Chinese console writes it (GBK), passed as hexadecimal.
  env.Set(L"ZPROBE_STDOUT_HEX", "57696e646f777320495020c5e4d6c30d0a");
  Launcher launcher;
  RunResult r = FlushDNS(launcher, base::Context::Background().WithTimeout(20s));
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.output, "Windows IP \xc5\xe4\xd6\xc3\r\n");
  expectLaunchedHidden("/flushdns");
}

TEST(DataDirTest, AppDataThenProfileThenTemp) {
  EnvGuard env;
  env.Set(L"APPDATA", "C:\\Users\\u\\AppData\\Roaming");
  env.Set(L"USERPROFILE", "C:\\Users\\u");
  EXPECT_EQ(DataDir("zantrivola"), "C:\\Users\\u\\AppData\\Roaming\\zantrivola");
  // An empty APPDATA is treated as unset, so the path comes from USERPROFILE with AppData\Roaming
  // appended.
  env.Set(L"APPDATA", "");
  EXPECT_EQ(DataDir("zantrivola"), "C:\\Users\\u\\AppData\\Roaming\\zantrivola");
  env.Set(L"APPDATA", std::nullopt);
  // The trailing backslash is not doubled when the rest is appended.
  env.Set(L"USERPROFILE", "D:\\用户\\");
  EXPECT_EQ(DataDir("zantrivola"), "D:\\用户\\AppData\\Roaming\\zantrivola");
  env.Set(L"USERPROFILE", std::nullopt);
  TempDir t;
  // With neither variable set, the temporary folder is used; TMP and TEMP are both set so either
  // lookup finds it.
  env.Set(L"TMP", t.path());
  env.Set(L"TEMP", t.path());
  EXPECT_EQ(DataDir("zantrivola"), t.Join("zantrivola"));
}

TEST(PathsTest, CoreAndExecutable) {
  EXPECT_EQ(CoreRelativePath(), "core\\sing-box.exe");
  EXPECT_EQ(CoreCommandName(), "");
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe.value(), testing_win::ExeDir() + "\\platform_windows_test.exe");
}

// Each value is trimmed of surrounding blanks and a trailing backslash, a blank value counts as
// unset, and the order is ProgramFiles(x86), ProgramFiles, LocalAppData.
TEST(EdgeTest, CandidatesFromTheThreeVariablesInOrder) {
  EnvGuard env;
  const std::string tail = "\\Microsoft\\Edge\\Application\\msedge.exe";
  env.Set(L"ProgramFiles(x86)", "C:\\Program Files (x86)");
  env.Set(L"ProgramFiles", "  C:\\Program Files\t");
  env.Set(L"LocalAppData", "C:\\Users\\u\\AppData\\Local\\");
  EXPECT_EQ(TestBrowserInstallPaths(),
            (std::vector<std::string>{"C:\\Program Files (x86)" + tail, "C:\\Program Files" + tail,
                                      "C:\\Users\\u\\AppData\\Local" + tail}));
  env.Set(L"ProgramFiles(x86)", std::nullopt);
  env.Set(L"ProgramFiles", "   ");
  EXPECT_EQ(TestBrowserInstallPaths(),
            (std::vector<std::string>{"C:\\Users\\u\\AppData\\Local" + tail}));
  env.Set(L"LocalAppData", std::nullopt);
  EXPECT_TRUE(TestBrowserInstallPaths().empty());
  EXPECT_EQ(TestBrowserCommands(), std::vector<std::string>{"msedge.exe"});
}

TEST(EdgeTest, MsedgeOnPathIsFound) {
  EnvGuard env;
  TempDir dir;
  // Two bytes are enough: the lookup only needs a file named msedge.exe in a PATH folder.
  ASSERT_TRUE(testing_win::WriteFileBytes(dir.Join("msedge.exe"), "MZ"));
  env.Set(L"PATH", dir.path());
  EXPECT_EQ(LookPath(TestBrowserCommands().front()), dir.Join("msedge.exe"));
}

}  // namespace
}  // namespace zantrivola::platform
