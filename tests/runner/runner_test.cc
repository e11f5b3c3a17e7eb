// The runner in TUN mode with stand-in cores: starts, early exits, checks, output capture,
// stops, status records, stray cores and the network recovery. No fixed ports used.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "profile/profile.h"
#include "rig/check_server.h"
#include "rig/core.h"
#include "rig/net.h"
#include "rig/netns.h"
#include "rig/process.h"
#include "runner_fixture.h"
#include "runner/checks.h"
#include "singbox/config.h"
#include "support/test_ca.h"

namespace zantrivola::runner {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;
using zantrivola::testing::ReadFile;
using zantrivola::testing::WriteFile;

int modeBits(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Waits until `pred` holds or `limit` passes.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 3000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST_F(RunnerTest, TunStartReportsStatusAndStopEndsTheCore) {
  auto runner = MakeRunner(Core(kRunForever));
  auto started = runner->StartTun(bg, MakeDraft("{\"tun\":1}", "tun"));
  ASSERT_TRUE(started.error.ok()) << started.error.error().text();
  const auto& s = started.record;
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Message, "TUN 已连接，系统网络已接管。");
  EXPECT_TRUE(s.TUNEnabled && s.CheckPassed && s.IsAdmin && s.CoreInstalled);
  EXPECT_EQ(s.Node.ID, "0123456789abcdef");
  EXPECT_TRUE(s.Node.raw.empty());
  EXPECT_TRUE(std::regex_match(s.StartedAt,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << s.StartedAt;
  ASSERT_GT(s.PID, 0);
  EXPECT_TRUE(Alive(s.PID));

  auto file = runtime() / "tun-config.json";
  EXPECT_EQ(ReadFile(file), "{\"tun\":1}");
  EXPECT_EQ(modeBits(file), 0600);
  EXPECT_EQ(modeBits(runtime()), 0700);
  EXPECT_EQ(runner->TunConfigPath(), file.string());

  auto conn = runner->ConnectionStatus();
  EXPECT_EQ(conn.State, "connected_tun");
  EXPECT_EQ(conn.Message, "已连接，系统网络已接管");
  EXPECT_EQ(conn.Mode, "tun");
  EXPECT_TRUE(conn.CheckPassed);
  EXPECT_FALSE(runner->Status().Running);
  std::string json = conn.ToJSON().dump();
  EXPECT_THAT(json, Not(HasSubstr("s3cret")));
  EXPECT_THAT(json, HasSubstr("\"pid\":" + std::to_string(s.PID)));

  // The check and the run both got the document's path, from the runtime folder.
  EXPECT_THAT(runner->LastOutput(), ::testing::ElementsAre("starting with " + file.string()));

  auto stopped = runner->StopTun(bg);
  ASSERT_TRUE(stopped.error.ok());
  EXPECT_FALSE(stopped.record.Running);
  EXPECT_EQ(stopped.record.Message, "VPN 未连接");
  EXPECT_FALSE(Alive(s.PID));
  // Stopping nothing succeeds.
  EXPECT_TRUE(runner->StopTun(bg).error.ok());
  EXPECT_TRUE(runner->StopAll(bg).ok());
}

TEST_F(RunnerTest, TunStartRefusedWithoutAdministratorRights) {
  auto runner = MakeRunner(Core(kRunForever));
  env->admin = [] { return false; };
  auto r = runner->StartTun(bg, MakeDraft("{}", "tun"));
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.error().text(), kNotAdminText);
  EXPECT_FALSE(r.record.IsAdmin);
  EXPECT_FALSE(std::filesystem::exists(runtime() / "tun-config.json"));
}

TEST_F(RunnerTest, StartFailuresBeforeLaunch) {
  auto folder = root() / "core-dir";
  std::filesystem::create_directories(folder);
  auto plain = bin / "not-executable";
  WriteFile(plain, "#!/bin/sh\nexec sleep 100\n");
  struct Case {
    std::string core;
    std::string document;
    std::string want;  // exact text, or a prefix ending in ": "
  };
  Case cases[] = {
      {Core(kRunForever), "", "sing-box 配置草稿为空，请先选择节点"},
      {(root() / "missing").string(), "{}", std::string(kCoreMissingText)},
      {folder.string(), "{}", "sing-box 内核路径不是文件: " + folder.string()},
      {plain.string(), "{}", "sing-box TUN 配置校验失败: "},
  };
  for (const auto& c : cases) {
    auto runner = MakeRunner(c.core);
    auto r = runner->StartTun(bg, MakeDraft(c.document, "tun"));
    ASSERT_FALSE(r.error.ok()) << c.core;
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(r.error.error().text(), ::testing::StartsWith(c.want));
    } else {
      EXPECT_EQ(r.error.error().text(), c.want);
    }
    EXPECT_FALSE(r.record.Running);
  }
}

TEST_F(RunnerTest, CoreThatCannotBeExecutedFailsTheLaunch) {
  // The check passes through a separate core; the run target then loses its exec bit.
  auto core = Core("if [ \"$1\" = check ]; then chmod -x \"$0\"; exit 0; fi\nexec sleep 100\n");
  auto runner = MakeRunner(core);
  auto r = runner->StartTun(bg, MakeDraft("{}", "tun"));
  ASSERT_FALSE(r.error.ok());
  EXPECT_THAT(r.error.error().text(), ::testing::StartsWith("启动 sing-box 失败: "));
  EXPECT_THAT(r.error.error().text(), HasSubstr("Permission denied"));
}

TEST_F(RunnerTest, CoreCheckFailuresAreReportedRedacted) {
  struct Case {
    std::string check;
    std::string want;
  };
  Case cases[] = {
      {"exit 1", "sing-box TUN 配置校验失败: exit status 1"},
      {"echo 'FATAL decode outbound trojan://pw123@h:1 password=hunter2' >&2; exit 2",
       "sing-box TUN 配置校验失败: FATAL decode outbound [redacted-node-link] password=[redacted]"},
  };
  for (const auto& c : cases) {
    auto runner =
        MakeRunner(Core("if [ \"$1\" = check ]; then " + c.check + "; fi\nexec sleep 100\n"));
    auto r = runner->StartTun(bg, MakeDraft("{}", "tun"));
    ASSERT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.error().text(), c.want);
    EXPECT_FALSE(runner->TunStatus().Running);
  }
}

TEST_F(RunnerTest, HangingCheckTimesOutAfterTenSeconds) {
  auto runner =
      MakeRunner(Core("if [ \"$1\" = check ]; then exec sleep 100; fi\nexec sleep 100\n"));
  auto begin = std::chrono::steady_clock::now();
  auto r = runner->StartTun(bg, MakeDraft("{}", "tun"));
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.error().text(), "sing-box TUN 配置校验超时: context deadline exceeded");
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 13s);
}

TEST_F(RunnerTest, EarlyExitReportsTheNewestLineRedacted) {
  struct Case {
    std::string run;
    std::string want;
  };
  Case cases[] = {
      // Lines on two pipes are ordered only by time: the pause makes "newest" well defined.
      {"echo first; sleep 0.1; echo 'fatal: start outbound vless://uuid-1@1.2.3.4:443 token=abc' "
       ">&2; exit 1",
       "sing-box 启动后已退出: fatal: start outbound [redacted-node-link] token=[redacted]"},
      {"exit 0", "sing-box 启动后已退出"},
  };
  for (const auto& c : cases) {
    auto runner = MakeRunner(Core("if [ \"$1\" = check ]; then exit 0; fi\n" + c.run + "\n"));
    auto r = runner->StartTun(bg, MakeDraft("{\"a\":1}", "tun"));
    ASSERT_FALSE(r.error.ok());
    EXPECT_EQ(r.error.error().text(), c.want);
    EXPECT_FALSE(r.record.Running);
    EXPECT_EQ(runner->ConnectionStatus().State, "disconnected");
    // The document carries the node's secrets: it goes with its core.
    EXPECT_FALSE(std::filesystem::exists(runtime() / "tun-config.json"));
  }
}

TEST_F(RunnerTest, ThirtyOneLinesKeepLinesTwoToThirtyOne) {
  auto runner =
      MakeRunner(Core("if [ \"$1\" = check ]; then exit 0; fi\n"
                      "i=1; while [ $i -le 31 ]; do\n"
                      "  if [ $i -eq 20 ]; then echo \"line 20 trojan://pw@h:1\"; else printf "
                      "'line %d\\r\\n' $i; fi\n"
                      "  echo; echo '   '; i=$((i+1)); done\n"
                      "exec sleep 100\n"));
  ASSERT_TRUE(runner->StartTun(bg, MakeDraft("{}", "tun")).error.ok());
  ASSERT_TRUE(eventually([&] {
    auto out = runner->LastOutput();
    return !out.empty() && out.back() == "line 31";
  }));
  std::vector<std::string> want;
  for (int i = 2; i <= 31; ++i) {
    want.push_back(i == 20 ? "line 20 [redacted-node-link]" : "line " + std::to_string(i));
  }
  EXPECT_EQ(runner->LastOutput(), want);
}

TEST_F(RunnerTest, OverlongLineEndsCaptureButTheStreamIsStillDrained) {
  auto marker = root() / "drained";
  auto runner =
      MakeRunner(Core("if [ \"$1\" = check ]; then exit 0; fi\n"
                      "echo before\n"
                      "head -c 600000 /dev/zero | tr '\\0' 'x'; echo\n"
                      "echo after\n"
                      "head -c 2000000 /dev/zero | tr '\\0' 'y'\n"
                      "touch '" +
                      marker.string() +
                      "'\n"
                      "exec sleep 100\n"));
  ASSERT_TRUE(runner->StartTun(bg, MakeDraft("{}", "tun")).error.ok());
  // Without draining, the core would block on a full pipe and never reach the marker.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }, 10000ms));
  auto out = runner->LastOutput();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "before");
  EXPECT_EQ(out[1], "read sing-box output: line longer than 512 KiB");
  EXPECT_TRUE(runner->TunStatus().Running);
}

TEST_F(RunnerTest, CoreEndingByItselfIsNoticedAtTheNextStatus) {
  auto runner = MakeRunner(Core("if [ \"$1\" = check ]; then exit 0; fi\nsleep 0.8\n"));
  ASSERT_TRUE(runner->StartTun(bg, MakeDraft("{}", "tun")).error.ok());
  ASSERT_TRUE(eventually([&] { return !runner->TunStatus().Running; }));
  auto j = runner->ConnectionStatus().ToJSON();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "message", "running", "node", "coreInstalled",
                                            "isAdmin", "checkPassed"}));
  EXPECT_EQ(j["node"]["id"], "");
  auto tun = runner->TunStatus().ToJSON();
  EXPECT_FALSE(tun.contains("pid"));
  EXPECT_FALSE(tun.contains("startedAt"));
}

TEST_F(RunnerTest, ModeConflictsLeaveTheRunningCoreAlone) {
  auto runner = MakeRunner(Core(kRunForever));
  auto first = runner->StartTun(bg, MakeDraft("{\"first\":1}", "tun"));
  ASSERT_TRUE(first.error.ok());

  auto local = runner->Start(bg, MakeDraft("{}"));
  ASSERT_FALSE(local.error.ok());
  EXPECT_EQ(local.error.error().text(), "TUN 模式运行中，请先停止 TUN 再启动本地代理");
  auto stop = runner->Stop(bg);
  ASSERT_FALSE(stop.error.ok());
  EXPECT_EQ(stop.error.error().text(), "TUN 模式运行中，请先停止 TUN 再启动本地代理");

  // Same mode again: success at once, the running core and its document are kept.
  singbox::Draft other = MakeDraft("{\"second\":1}", "tun");
  other.Node.ID = "ffffffffffffffff";
  auto again = runner->StartTun(bg, other);
  ASSERT_TRUE(again.error.ok());
  EXPECT_EQ(again.record.PID, first.record.PID);
  EXPECT_EQ(again.record.Node.ID, "0123456789abcdef");
  EXPECT_EQ(ReadFile(runtime() / "tun-config.json"), "{\"first\":1}");

  EXPECT_EQ(modeConflictError("local_proxy", "tun"), "本地代理运行中，请先停止代理再启动 TUN");
  EXPECT_EQ(modeConflictError("tun", "tun"), "sing-box 已在运行，请先停止当前连接");

  ASSERT_TRUE(runner->StopAll(bg).ok());
  EXPECT_FALSE(Alive(first.record.PID));
}

TEST_F(RunnerTest, CancellingTheStartContextKillsTheCore) {
  auto runner = MakeRunner(Core(kRunForever));
  auto ctx = bg.WithCancel();
  auto r = runner->StartTun(ctx, MakeDraft("{}", "tun"));
  ASSERT_TRUE(r.error.ok());
  ctx.Cancel();
  EXPECT_TRUE(eventually([&] { return !Alive(r.record.PID); }));
  EXPECT_TRUE(eventually([&] { return !runner->TunStatus().Running; }));
}

TEST_F(RunnerTest, CoreStartedFromAShortLivedThreadKeepsRunning) {
  auto runner = MakeRunner(Core(kRunForever));
  int pid = 0;
  std::thread([&] {
    auto r = runner->StartTun(bg, MakeDraft("{}", "tun"));
    pid = r.record.PID;
  }).join();
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Alive(pid));
  EXPECT_TRUE(runner->TunStatus().Running);
}

TEST_F(RunnerTest, DestroyingTheRunnerEndsItsCore) {
  auto runner = MakeRunner(Core(kRunForever));
  auto r = runner->StartTun(bg, MakeDraft("{}", "tun"));
  ASSERT_TRUE(r.error.ok());
  runner.reset();
  EXPECT_TRUE(eventually([&] { return !Alive(r.record.PID); }));
}

TEST_F(RunnerTest, StrayCoreFromACrashedRunIsStoppedOnceAndTheNetworkRecovered) {
  platform::Launcher launcher;
  auto stray = launcher.Launch({"/bin/sleep", {"100"}});
  ASSERT_TRUE(stray.ok());
  int pid = stray.value()->pid();
  auto id = platform::IdentifyProcess(pid);
  ASSERT_TRUE(id);
  auto record = runtime() / "core-process.json";

  // A record whose start time does not match is a recycled id: nothing is killed.
  WriteFile(record, "{\"pid\":" + std::to_string(pid) + ",\"startTime\":" +
                        std::to_string(id->start_time + 7) + ",\"mode\":\"tun\"}");
  int flushes = 0;
  auto runner = MakeRunner(Core(kRunForever));
  env->flush = [&](const base::Context&) {
    ++flushes;
    return FlushOutcome{};
  };
  EXPECT_FALSE(runner->RecoverStrayCore(bg));
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(flushes, 0);

  WriteFile(record, "{\"pid\":" + std::to_string(pid) +
                        ",\"startTime\":" + std::to_string(id->start_time) + ",\"mode\":\"tun\"}");
  // Found by the next start of a fresh client, before it launches its own core.
  runner = MakeRunner(Core(kRunForever));
  env->flush = [&](const base::Context&) {
    ++flushes;
    return FlushOutcome{};
  };
  auto r = runner->StartTun(bg, MakeDraft("{}", "tun"));
  ASSERT_TRUE(r.error.ok());
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(flushes, 1);
  // The new core is recorded in its turn, and forgotten once stopped.
  auto fresh = ReadFile(record);
  EXPECT_THAT(fresh, HasSubstr("\"pid\":" + std::to_string(r.record.PID)));
  ASSERT_TRUE(runner->StopAll(bg).ok());
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(runner->RecoverStrayCore(bg));
  EXPECT_EQ(flushes, 1);
}

// Two launchers on one data folder (the window and `zantrivola-cli connect`, or two windows):
// the second neither starts a core nor takes the first one's for a stray, and says why in one
// sentence. Once the first has stopped, the folder is free again.
TEST_F(RunnerTest, SecondLauncherLeavesTheRunningCoreAlone) {
  auto first = MakeRunner(Core(kRunForever));
  auto started = first->StartTun(bg, MakeDraft("{}", "tun"));
  ASSERT_TRUE(started.error.ok()) << started.error.error().text();
  const auto record = runtime() / "core-process.json";
  const std::string recorded = ReadFile(record);

  auto second = MakeRunner(Core(kRunForever));
  int flushes = 0;
  env->flush = [&](const base::Context&) {
    ++flushes;
    return FlushOutcome{};
  };
  auto tun = second->StartTun(bg, MakeDraft("{}", "tun"));
  ASSERT_FALSE(tun.error.ok());
  EXPECT_EQ(tun.error.error().text(), kAnotherConnectionText);
  auto local = second->Start(bg, MakeDraft("{}"));
  ASSERT_FALSE(local.error.ok());
  EXPECT_EQ(local.error.error().text(), kAnotherConnectionText);
  EXPECT_FALSE(second->RecoverStrayCore(bg));
  // Its recovery flushes the DNS cache and leaves the running core's marker alone.
  EXPECT_TRUE(second->RecoverNetwork(bg).Success);
  EXPECT_EQ(flushes, 1);
  EXPECT_TRUE(std::filesystem::exists(runtime() / "tun-active.json"));
  EXPECT_TRUE(Alive(started.record.PID));
  EXPECT_TRUE(first->TunStatus().Running);
  EXPECT_EQ(ReadFile(record), recorded);

  ASSERT_TRUE(first->StopAll(bg).ok());
  EXPECT_FALSE(std::filesystem::exists(runtime() / "tun-active.json"));
  auto after = second->StartTun(bg, MakeDraft("{}", "tun"));
  EXPECT_TRUE(after.error.ok()) << after.error.error().text();
  EXPECT_TRUE(second->StopAll(bg).ok());
}

// The guard killed by itself (the OOM killer, a process monitor) must not leave a core that
// no parent-death signal reaches (one with file capabilities; here one that cleared it): the
// core ends within a second, and its record goes only once it has.
TEST_F(RunnerTest, KilledGuardEndsTheCoreBeforeItsRecordGoes) {
  if (!platform::LookPath("setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  auto runner =
      MakeRunner(Core("if [ \"$1\" = check ]; then exit 0; fi\n"
                      "exec setpriv --pdeathsig clear sleep 1000\n"));
  auto started = runner->StartTun(bg, MakeDraft("{}", "tun"));
  ASSERT_TRUE(started.error.ok()) << started.error.error().text();
  const int core = started.record.PID;
  const auto record = runtime() / "core-process.json";
  ASSERT_TRUE(std::filesystem::exists(record));
  const int coreFd = ::pidfd_open(core, 0);
  ASSERT_GE(coreFd, 0);
  const int guard = ::getpgid(core);
  ASSERT_GT(guard, 0);
  ASSERT_NE(guard, core);
  ASSERT_EQ(::kill(guard, SIGKILL), 0);
  pollfd ended{coreFd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 1000), 1) << "the core outlived its guard";
  ::close(coreFd);
  EXPECT_TRUE(eventually([&] {
    const bool gone = !runner->TunStatus().Running && !std::filesystem::exists(record);
    if (gone) {
      EXPECT_FALSE(Alive(core)) << "the record went while the core still ran";
    }
    return gone;
  }));
  ::kill(core, SIGKILL);
}

// Rules in the core's range are removed only when our marker says a core of ours ended
// without its clean stop. Without it (nothing of ours crashed: what a Disconnect and a failed
// Connect recover) they belong to another live tunnel and stay; rules outside the range always
// stay. The removal goes through the real core.
TEST_F(RunnerTest, RecoverNetworkRemovesOnlyWhatOurKilledCoreLeft) {
  if (auto reason = rig::NetnsUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  ASSERT_FALSE(rig::CorePath().empty()) << "the build found no proxy core (ZANTRIVOLA_CORE_BIN)";
  auto ns = rig::NetnsPair::Create();
  ASSERT_TRUE(ns.ok()) << ns.error().text();
  auto ip = [&](const std::string& args) { return IpInClient(*ns, args); };
  // IPv4 routes only: the IPv6 link-local addresses come and go by themselves.
  auto routing = [&] { return ip("rule") + ip("-6 rule") + ip("-4 route show table all"); };
  const std::string before = routing();
  // As sing-box's auto_route and strict_route leave them, one more at 9005, plus a rule
  // outside the range.
  for (const char* add : {"rule add pref 9000 to 172.19.0.0/30 lookup 2022",
                          "rule add pref 9001 lookup 2022 suppress_prefixlength 0",
                          "rule add pref 9005 lookup 2023", "-6 rule add pref 9000 unreachable",
                          "-6 rule add pref 9002 lookup 2022 suppress_prefixlength 0"}) {
    ip(add);
  }
  ip("rule add pref 8000 lookup main");
  ASSERT_NE(ip("-6 rule").find("unreachable"), std::string::npos);
  const std::string foreign = routing();
  // Made inside the namespace, so the runner's launcher thread starts the core there.
  auto recover = [&] {
    NetworkRecoveryResult r;
    EXPECT_TRUE(rig::RunInNetns(ns->client(), [&] {
                  r = MakeRunner(rig::CorePath())->RecoverNetwork(bg);
                }).ok());
    return r;
  };

  NetworkRecoveryResult r = recover();
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(routing(), foreign) << "another tunnel's rules were taken";

  const auto marker = runtime() / "tun-active.json";
  WriteFile(marker, R"({"ruleFirst":9000,"ruleLast":9010})");
  r = recover();
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_FALSE(std::filesystem::exists(marker));
  ip("rule del pref 8000");
  EXPECT_EQ(routing(), before);
  EXPECT_EQ(ip("-o link show type tun"), "");
}

// The real core, made slow to set up its routing (as on a loaded machine): it is still alive
// after the 500 ms start window, but until its routing is in place a test would reach the site
// directly from the client and pass. The test must wait and go through the tunnel.
TEST_F(RunnerTest, TunTestOfASlowStartingCoreGoesThroughTheTunnel) {
  if (auto reason = rig::NetnsUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  ASSERT_FALSE(rig::CorePath().empty()) << "the build found no proxy core (ZANTRIVOLA_CORE_BIN)";
  auto pki = zantrivola::testing::MakeTestPKI(root() / "pki", "slow");
  std::filesystem::create_directories(root() / "rig");
  // Declared first, so it goes last.
  auto ns = rig::NetnsPair::Create();
  ASSERT_TRUE(ns.ok()) << ns.error().text();
  auto site = rig::CheckServer::Start({.host = rig::NetnsPair::kSiteIP, .netns = ns->server()});
  ASSERT_TRUE(site.ok()) << site.error().text();
  const std::string password = "pw-" + rig::RandomHex(12);
  std::vector<rig::Listener> listeners{{.protocol = rig::Listener::Protocol::kTrojan,
                                        .secret = password,
                                        .tls = rig::CertPair{pki.server_cert, pki.server_key}}};
  auto server = rig::StartCoreServer(
      listeners,
      {.dir = root() / "rig", .listen = rig::NetnsPair::kServerIP, .netns = ns->server()});
  ASSERT_TRUE(server.ok()) << server.error().text();
  ASSERT_TRUE((*server)->WaitReady(base::Context::Background().WithTimeout(10s)).ok())
      << (*server)->Output();

  auto parsed = profile::ParseNodeLink("trojan://" + password + "@" + rig::NetnsPair::kServerIP +
                                       ":" + std::to_string(listeners[0].port) +
                                       "?sni=localhost&allowInsecure=1#slow");
  ASSERT_TRUE(parsed.accepted);
  auto draft =
      singbox::GenerateDraftWithModeAndProxyMode({parsed.node}, parsed.node.ID, "tun", "global");
  ASSERT_TRUE(draft.ok()) << draft.error().text();
  // The real core, one and a half seconds late: well past the start window.
  const std::string slow =
      Core("if [ \"$1\" = run ]; then sleep 1.5; fi\nexec '" + rig::CorePath() + "' \"$@\"\n");

  std::unique_ptr<Runner> runner;
  Reported<LocalProxyTestResult> tested;
  std::string direct;
  ASSERT_TRUE(rig::RunInNetns(ns->client(), [&] {
                // Without the tunnel the site answers the client itself: a test sent too early
                // passes.
                direct = rig::RandomHex(16);
                rig::HttpGet((*site)->Url("/generate_204?token=" + direct), rig::Via::Direct(),
                             bg.WithTimeout(8s));
                runner = MakeRunner(slow, {(*site)->Url("/generate_204")});
                auto started = runner->StartTun(bg, *draft);
                ASSERT_TRUE(started.error.ok()) << started.error.error().text();
                tested = runner->TestTun(bg);
              }).ok());
  ASSERT_TRUE((*site)->Find(direct).has_value());
  EXPECT_EQ((*site)->Find(direct)->remote, rig::NetnsPair::kClientIP);
  EXPECT_TRUE(tested.record.Success) << tested.record.Message;
  auto seen = (*site)->Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The proxy, in the server's namespace, reaches the site from there (its own address or the
  // site's).
  EXPECT_NE(seen.back().remote, rig::NetnsPair::kClientIP) << "the test bypassed the tunnel";
  EXPECT_TRUE(runner->StopAll(bg).ok());
}

// A TUN core killed outright leaves its rules, strict_route's IPv6 "unreachable" among them,
// and IPv6 stays cut off: killed from outside (then "恢复网络" removes them), or killed by the
// stop itself when it did not end within 3 s of the stop request (then the stop removes them
// before it reports success). Afterwards the rules and routes of both families are as before
// the start and IPv6 reaches the server side again.
TEST_F(RunnerTest, RecoveryAfterAKilledTunCoreGivesIPv6Back) {
  if (auto reason = rig::NetnsUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  ASSERT_FALSE(rig::CorePath().empty()) << "the build found no proxy core (ZANTRIVOLA_CORE_BIN)";
  auto ns = rig::NetnsPair::Create();
  ASSERT_TRUE(ns.ok()) << ns.error().text();
  auto ip = [&](const std::string& args) { return IpInClient(*ns, args); };
  // Link-local addresses and their routes come by themselves: compared without them.
  auto routing = [&] {
    std::string out;
    for (const char* args :
         {"rule", "-6 rule", "-4 route show table all", "-6 route show table all"}) {
      std::istringstream lines(ip(args));
      for (std::string line; std::getline(lines, line);) {
        if (line.find("fe80") == std::string::npos) out += line + "\n";
      }
    }
    return out;
  };
  // A listener on the server's IPv6 address, and a connection to it from the client.
  int listener = -1;
  int port = 0;
  ASSERT_TRUE(rig::RunInNetns(ns->server(), [&] {
                listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in6 a{};
                a.sin6_family = AF_INET6;
                ::inet_pton(AF_INET6, rig::NetnsPair::kServerIP6, &a.sin6_addr);
                socklen_t len = sizeof a;
                if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
                    ::listen(listener, 8) == 0 &&
                    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
                  port = ntohs(a.sin6_port);
                }
              }).ok());
  ASSERT_GT(port, 0);
  auto reachable = [&] {
    bool connected = false;
    (void)rig::RunInNetns(ns->client(), [&] {
      int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, rig::NetnsPair::kServerIP6, &a.sin6_addr);
      connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
    });
    return connected;
  };
  const std::string before = routing();
  ASSERT_TRUE(reachable()) << "IPv6 does not reach the server side to begin with";

  auto parsed =
      profile::ParseNodeLink(std::string("trojan://pw@") + rig::NetnsPair::kServerIP + ":443#v6");
  ASSERT_TRUE(parsed.accepted);
  auto draft =
      singbox::GenerateDraftWithModeAndProxyMode({parsed.node}, parsed.node.ID, "tun", "global");
  ASSERT_TRUE(draft.ok()) << draft.error().text();
  struct Case {
    const char* name;
    bool byTheStop;  // false: killed from outside, then 恢复网络
  };
  for (const Case& c : {Case{"killed from outside", false}, Case{"ignores the stop", true}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Runner> runner;
    Reported<TunProxyStatus> started;
    // Made inside the namespace, so the runner's launcher thread starts the core there.
    ASSERT_TRUE(rig::RunInNetns(ns->client(), [&] {
                  runner = MakeRunner(rig::CorePath());
                  started = runner->StartTun(bg, *draft);
                }).ok());
    ASSERT_TRUE(started.error.ok()) << started.error.error().text();
    ASSERT_TRUE(
        eventually([&] { return ip("-6 rule").find("unreachable") != std::string::npos; }, 10000ms))
        << ip("-6 rule");
    if (c.byTheStop) {
      // Stopped, it holds the stop request back until the kill.
      ASSERT_EQ(::kill(started.record.PID, SIGSTOP), 0);
      base::Status stopped;
      ASSERT_TRUE(rig::RunInNetns(ns->client(), [&] { stopped = runner->StopAll(bg); }).ok());
      EXPECT_TRUE(stopped.ok()) << stopped.error().text();
    } else {
      ASSERT_EQ(::kill(started.record.PID, SIGKILL), 0);
      ASSERT_TRUE(eventually([&] { return !runner->TunStatus().Running; }));
      ASSERT_NE(ip("-6 rule").find("unreachable"), std::string::npos)
          << "the killed core left no rule";
      EXPECT_FALSE(reachable()) << "IPv6 is not cut off by the rules left behind";
      NetworkRecoveryResult r;
      ASSERT_TRUE(rig::RunInNetns(ns->client(), [&] { r = runner->RecoverNetwork(bg); }).ok());
      EXPECT_TRUE(r.Success) << r.Message;
    }
    EXPECT_FALSE(Alive(started.record.PID));
    EXPECT_EQ(routing(), before);
    EXPECT_TRUE(reachable()) << "IPv6 does not reach the server side after the recovery";
    EXPECT_FALSE(std::filesystem::exists(runtime() / "tun-active.json"));
  }
  ::close(listener);
}

TEST_F(RunnerTest, TunEnvironmentStatusTable) {
  struct Case {
    bool admin;
    bool core;
    bool canStart;
    std::string message;
  };
  Case cases[] = {
      {false, false, false, std::string(kNotAdminText)},
      {false, true, false, std::string(kNotAdminText)},
      {true, true, true, "TUN 环境已就绪"},
      {true, false, false, std::string(kCoreMissingText)},
  };
  for (const auto& c : cases) {
    auto runner = MakeRunner(c.core ? Core(kRunForever) : (root() / "absent").string());
    env->admin = [&] { return c.admin; };
    auto s = runner->TunEnvironmentStatus();
    EXPECT_EQ(s.IsAdmin, c.admin);
    EXPECT_EQ(s.CoreInstalled, c.core);
    EXPECT_EQ(s.CanStart, c.canStart);
    EXPECT_EQ(s.Message, c.message);
    auto j = s.ToJSON();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"isAdmin", "canStart", "message", "coreInstalled"}));
    EXPECT_EQ(j["message"], c.message);
  }
}

TEST_F(RunnerTest, RecoverNetworkOutcomes) {
  auto runner = MakeRunner(Core(kRunForever));
  struct Case {
    std::function<FlushOutcome(const base::Context&)> flush;
    bool success;
    std::string message;
  };
  Case cases[] = {
      {[](const base::Context&) { return FlushOutcome{}; }, true,
       "DNS 缓存已刷新，如网络仍异常请重启电脑。"},
      {[](const base::Context&) {
         return FlushOutcome{"  failed: Authorization: Bearer abc.def  \n",
                             base::Error("exit status 1")};
       },
       false, "恢复网络失败: failed: Authorization: [redacted] [redacted]"},
      {[](const base::Context&) {
         return FlushOutcome{" \n", base::Error("exit status 4")};
       },
       false, "恢复网络失败: exit status 4"},
  };
  for (const auto& c : cases) {
    env->flush = c.flush;
    auto r = runner->RecoverNetwork(bg);
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.Message, c.message);
  }
}

TEST_F(RunnerTest, RecoverNetworkTimesOutAfterEightSeconds) {
  auto runner = MakeRunner(Core(kRunForever));
  env->flush = [](const base::Context& ctx) {
    while (!ctx.Done()) ctx.Sleep(50ms);
    return FlushOutcome{"", *ctx.Err()};
  };
  auto begin = std::chrono::steady_clock::now();
  auto r = runner->RecoverNetwork(bg);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 7900ms);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "恢复网络超时，请稍后重试或重启电脑。");
}

TEST_F(RunnerTest, RecoverNetworkRefusesWhileTunRuns) {
  auto runner = MakeRunner(Core(kRunForever));
  int flushes = 0;
  env->flush = [&](const base::Context&) {
    ++flushes;
    return FlushOutcome{};
  };
  ASSERT_TRUE(runner->StartTun(bg, MakeDraft("{}", "tun")).error.ok());
  auto r = runner->RecoverNetwork(bg);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "请先停止 TUN 后再恢复网络");
  EXPECT_EQ(flushes, 0);
  EXPECT_TRUE(runner->TunStatus().Running);
}

TEST_F(RunnerTest, DefaultDnsFlushSucceedsWithoutAResolverCache) {
  // This machine runs no systemd-resolved; the flush has nothing to do and must say so.
  if (std::filesystem::exists("/run/systemd/resolve")) GTEST_SKIP() << "a resolver cache runs here";
  auto runner = MakeRunner(Core(kRunForever));
  auto r = runner->RecoverNetwork(bg);
  EXPECT_TRUE(r.Success) << r.Message;
}

TEST_F(RunnerTest, CorePathSelection) {
  auto program = root() / "prog";
  auto data = root() / "datadir";
  auto programCore = (program / "core" / "sing-box").string();
  auto dataCore = (data / "core" / "sing-box").string();
  ::setenv("PATH", bin.c_str(), 1);  // no sing-box on PATH yet
  EXPECT_EQ(selectCorePath(programCore, data.string()), programCore);
  EXPECT_EQ(selectCorePath("", data.string()), dataCore);
  WriteFile(dataCore, "x");
  EXPECT_EQ(selectCorePath(programCore, data.string()), dataCore);
  WriteFile(programCore, "x");
  EXPECT_EQ(selectCorePath(programCore, data.string()), programCore);
  std::filesystem::remove(programCore);
  std::filesystem::remove(dataCore);
  auto onPath = Core(kRunForever, "sing-box");
  EXPECT_EQ(selectCorePath(programCore, data.string()), onPath);

  auto exe = [&]() -> base::Result<std::string> { return (program / "zantrivola").string(); };
  EXPECT_EQ(programCorePath(exe), programCore);
  EXPECT_EQ(programCorePath([]() -> base::Result<std::string> { return base::Error("x"); }), "");
  EXPECT_EQ(programCorePath([]() -> base::Result<std::string> { return std::string("  "); }), "");

  // NewRunner puts the runtime files in the data folder.
  auto runner = NewRunner("zantrivola");
  EXPECT_EQ(runner->ConfigPath(),
            (config_home() / "zantrivola" / "runtime" / "config.json").string());
  EXPECT_EQ(runner->TunConfigPath(),
            (config_home() / "zantrivola" / "runtime" / "tun-config.json").string());
}

}  // namespace
}  // namespace zantrivola::runner
