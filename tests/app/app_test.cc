// App against real parts: the panel double over HTTPS, a loopback check site, and the
// core-stub as the core (real child processes; the real core runs in tests/integration).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "app/app_fixture.h"
#include "app/user_messages.h"
#include "appmeta/meta.h"
#include "profile/profile.h"

namespace zantrivola::app {
namespace {

using namespace std::chrono_literals;

nlohmann::json Parse(const base::Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? nlohmann::json::parse(*r) : nlohmann::json();
}

std::string ErrorText(const base::Status& st) { return st.ok() ? "<ok>" : st.error().text(); }
template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().text();
}

// --- the mapping tables, row by row (each row is also reached through a real failure below
// where one can be produced) ---

TEST(UserFacingConnectionError, FirstMatchingRuleWins) {
  struct Row {
    const char* in;
    std::string_view want;
  };
  const std::string longText(1500, 'x');
  const Row rows[] = {
      {"TUN 模式需要以管理员身份运行", kMsgNeedAdmin},
      {"检查 sing-box 内核失败: permission denied", kMsgCoreMissing},
#ifdef _WIN32
      {"exec: \"C:\\core\\SING-BOX.EXE\": file not found", kMsgCoreMissing},
#else
      {"exec /usr/lib/zantrivola/Core/Sing-Box: permission denied", kMsgCoreMissing},
#endif
      {"本地代理运行中，请先停止代理再启动 TUN", kMsgLocalProxyRunning},
      {"本地代理 超时", kMsgLocalProxyRunning},  // rule 3 before rule 5
      {"未找到选中的节点，请刷新订阅后重试", kMsgNodeUnavailable},
      {"节点缺少后端内部链接，无法生成配置草稿", kMsgNodeUnavailable},
      {"暂不支持生成 vmess 配置草稿", kMsgNodeUnavailable},
      {"节点链接无效", kMsgNodeUnavailable},
      {"sing-box TUN 配置校验超时: context deadline exceeded", kMsgTunTestTimeout},
      {"GET /x failed: network error: Context Deadline Exceeded", kMsgTunTestTimeout},
      {"", kMsgConnectFailed},
      {" \t\n ", kMsgConnectFailed},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(userFacingConnectionError(base::Error(r.in)).text(), r.want) << r.in;
  }
  // Unmapped texts come back redacted, trimmed and cut.
  EXPECT_EQ(userFacingConnectionError(base::Error("  请先登录 ")).text(), "请先登录");
  EXPECT_EQ(userFacingConnectionError(base::Error("bad trojan://pw@1.2.3.4:443 token=abc")).text(),
            "bad [redacted-node-link] token=[redacted]");
  EXPECT_EQ(userFacingConnectionError(base::Error(longText)).text(),
            std::string(1200, 'x') + "...(truncated)");
  EXPECT_FALSE(userFacingConnectionError(std::optional<base::Error>()).has_value());
}

TEST(UserFacingConnectivityMessage, TimeoutOrGenericSentence) {
  EXPECT_EQ(
      userFacingConnectivityMessage("TUN 已启动但连通性测试超时，请尝试停止 TUN 后重新连接。"),
      kMsgTunTestTimeout);
  EXPECT_EQ(userFacingConnectivityMessage("Get: DEADLINE EXCEEDED"), kMsgTunTestTimeout);
  EXPECT_EQ(userFacingConnectivityMessage("TUN 连通性测试失败"), kMsgConnectivityFailed);
  EXPECT_EQ(userFacingConnectivityMessage(""), kMsgConnectivityFailed);
}

// --- dispatch ---

TEST_F(AppTest, DispatchTableAndAnswersWithoutNetwork) {
  MakeApp(rig::CoreStubPath());
  const std::vector<std::string> want = {"Ping",
                                         "AppInfo",
                                         "Login",
                                         "CurrentSession",
                                         "Logout",
                                         "GetHomeSnapshot",
                                         "GetStorePlans",
                                         "GetProxyMode",
                                         "SetProxyMode",
                                         "GenerateSingBoxDraft",
                                         "StartLocalProxy",
                                         "StopLocalProxy",
                                         "LocalProxyStatus",
                                         "TestLocalProxy",
                                         "OpenProxyTestBrowser",
                                         "IsRunAsAdmin",
                                         "TunEnvironmentStatus",
                                         "StartTunProxy",
                                         "StopTunProxy",
                                         "TunProxyStatus",
                                         "ConnectionStatus",
                                         "RuntimeStatus",
                                         "Connect",
                                         "Disconnect",
                                         "TestTunConnectivity",
                                         "RecoverNetwork",
                                         "HideToTray",
                                         "ShowMainWindow",
                                         "TrayDisconnect",
                                         "TrayQuit",
                                         "GetStartupSettings",
                                         "SetLaunchAtLogin",
                                         "SetConnectAtStart",
                                         "GetKillSwitch",
                                         "SetKillSwitch",
                                         "TestNodeLatencies",
                                         "NodeLatencies"};
  std::vector<std::string> names;
  for (const auto& op : app->Operations()) names.push_back(op.name);
  EXPECT_EQ(names, want);

  EXPECT_EQ(*app->Call("Ping", {}), "\"zantrivola VPN backend ready\"");
  EXPECT_EQ(*app->Call("AppInfo", {}),
            R"({"name":"zantrivola VPN","shortName":"zantrivola","channel":"Linux Beta",)"
            R"("version":"0.1.0-beta","packageName":"zantrivola-linux-beta-v0.1.0"})");
  EXPECT_EQ(*app->Call("IsRunAsAdmin", {}), "true");
  EXPECT_EQ(*app->Call("GetProxyMode", {}), "\"global\"");
  EXPECT_EQ(*app->Call("Logout", {}), "null");

  auto unknown = app->Call("Nope", {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().As<UsageError>(), nullptr);
  auto arity = app->Call("Login", {"only-one"});
  ASSERT_FALSE(arity.ok());
  EXPECT_NE(arity.error().As<UsageError>(), nullptr);

  // A failure delivers its error text alone, never the record beside it.
  auto bad = app->Call("SetProxyMode", {"bogus"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "代理模式无效，请选择全局模式或规则模式");
  EXPECT_EQ(bad.error().As<UsageError>(), nullptr);
}

// --- home snapshot and store plans ---

TEST_F(AppTest, SnapshotSignedOutSignedInAndWithFailingFetch) {
  StartPanel(Scenario(TrojanLinks(2), {{"/api/v1/user/getSubscribe",
                                        {{"status", 500}, {"json", {{"message", "boom"}}}}}}));
  MakeApp(rig::CoreStubPath());

  auto out = Parse(app->Call("GetHomeSnapshot", {}));
  EXPECT_EQ(out["session"]["loggedIn"], false);
  EXPECT_EQ(out["subscribe"]["syncFailed"], true);
  EXPECT_EQ(out["subscribe"]["planName"], "同步失败");
  EXPECT_EQ(out["demoMessage"], "zantrivola VPN backend ready");

  ASSERT_TRUE(app->Login(kEmail, kPassword).ok());
  auto in = Parse(app->Call("GetHomeSnapshot", {}));
  EXPECT_EQ(in["session"]["loggedIn"], true);
  EXPECT_EQ(in["session"]["email"], kEmail);
  EXPECT_EQ(in["subscribe"]["syncFailed"], true)
      << "the failed fetch becomes the placeholder, not an error";
  EXPECT_EQ(in.dump().find(kToken), std::string::npos);
}

TEST_F(AppTest, SnapshotCarriesNodesWithoutLinks) {
  StartPanel(Scenario(TrojanLinks(3)));
  MakeApp(rig::CoreStubPath());
  ASSERT_TRUE(app->Login(kEmail, kPassword).ok());
  auto snap = Parse(app->Call("GetHomeSnapshot", {}));
  ASSERT_EQ(snap["subscribe"]["nodes"].size(), 3u);
  EXPECT_EQ(snap["subscribe"]["nodes"][0]["name"], "node-0");
  EXPECT_EQ(snap.dump().find("node-secret"), std::string::npos);
  EXPECT_EQ(snap.dump().find(kToken), std::string::npos);
}

TEST_F(AppTest, BrokenSessionFileFailsSnapshotButNotStorePlans) {
  StartPanel(Scenario(TrojanLinks(1)));
  MakeApp(rig::CoreStubPath());
  testing::WriteFile(config_home() / "zantrivola" / "auth.json", "{not json");

  auto snap = app->GetHomeSnapshot();
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().text().rfind("decode auth store: ", 0), 0u) << snap.error().text();

  auto plans = Parse(app->Call("GetStorePlans", {}));
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0]["name"], "标准");
  bool guest = false;
  for (const auto& r : panel->Requests()) guest |= r.path == "/api/v1/guest/plan/fetch";
  EXPECT_TRUE(guest);
}

// --- Connect: refusals before anything starts ---

TEST_F(AppTest, ConnectRefusesBeforeAnyRequest) {
  StartPanel(Scenario(TrojanLinks(1)));
  struct Case {
    const char* name;
    std::string core;
    bool admin;
    const char* node;
    std::string_view want;
  };
  const Case cases[] = {
      {"blank node", rig::CoreStubPath(), true, " \t ", kMsgSelectNode},
      {"not administrator", rig::CoreStubPath(), false, "0123456789abcdef", kMsgNeedAdmin},
      {"core missing", (root() / "no-core" / "sing-box").string(), true, "0123456789abcdef",
       kMsgCoreMissing},
      {"core is a folder", root().string(), true, "0123456789abcdef", kMsgCoreMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin = c.admin;
    MakeApp(c.core);
    const size_t before = panel->Requests().size();
    auto r = app->Connect(c.node);
    EXPECT_EQ(ErrorText(r.error), c.want);
    EXPECT_EQ(r.record.State, "disconnected");
    EXPECT_EQ(panel->Requests().size(), before) << "no request may precede the refusal";
  }
  admin = false;
  MakeApp(rig::CoreStubPath());
  EXPECT_EQ(ErrorText(app->StartTunProxy("0123456789abcdef").error), kMsgNeedAdmin);
  EXPECT_EQ(RunningCores(), 0);
}

// --- Connect: failures of the later steps, each through a real failure ---

class ConnectFailureTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    StartCheck();
    for (const char* v : {"ZANTRIVOLA_STUB_CHECK_STDERR", "ZANTRIVOLA_STUB_CHECK_EXIT",
                          "ZANTRIVOLA_STUB_CHECK_HANG", "ZANTRIVOLA_STUB_RUN_STDERR",
                          "ZANTRIVOLA_STUB_RUN_EXIT", "ZANTRIVOLA_STUB_RUN_STARTED_AFTER_MS"}) {
      unsetenv(v);
    }
  }
};

TEST_F(ConnectFailureTest, DraftFailuresAreReworded) {
  StartPanel(Scenario(TrojanLinks(1),
                      {{"/api/v1/client/subscribe", {{"status", 500}, {"body", "down"}}}}));
  MakeApp(rig::CoreStubPath());

  // Signed out: the subscription service's text, unmapped.
  EXPECT_EQ(ErrorText(app->Connect("0123456789abcdef").error), "请先登录");

  ASSERT_TRUE(app->Login(kEmail, kPassword).ok());
  auto snap = app->GetHomeSnapshot();
  ASSERT_TRUE(snap.ok());
  ASSERT_TRUE(snap->Subscribe.NodeSyncFailed);
  const std::string syncError = snap->Subscribe.NodeSyncError;
  ASSERT_FALSE(syncError.empty());
  // The node-sync failure stops every draft; the advanced mode sees it unchanged.
  EXPECT_EQ(ErrorText(app->StartLocalProxy("0123456789abcdef").error), syncError);
  auto connect = app->Connect("0123456789abcdef");
  EXPECT_FALSE(connect.error.ok());
  EXPECT_EQ(ErrorText(connect.error).find("token="), std::string::npos);
  EXPECT_EQ(RunningCores(), 0);
}

// A node whose link asks for what the core cannot do lists like any other, and every way of
// starting it answers the one sentence that names the fault before anything is written or run.
TEST_F(ConnectFailureTest, UnsupportedTransportAnswersItsSentenceAndStartsNothing) {
  const std::string link =
      "vless://2cae91b3-f85c-433b-88ee-a002b9ed6d61@127.0.0.1:443?security=tls&sni=localhost"
      "&type=xhttp&path=%2Fx&mode=packet-up#xhttp";
  StartPanel(Scenario({link}));
  MakeApp(rig::CoreStubPath());
  ASSERT_TRUE(app->Login(kEmail, kPassword).ok());
  auto snap = app->GetHomeSnapshot();
  ASSERT_TRUE(snap.ok());
  const std::string id = profile::ParseNodeLink(link).node.ID;
  const std::string sentence = "该线路使用 xhttp 传输方式，当前无法连接，请切换其他线路";
  EXPECT_EQ(ErrorText(app->GenerateSingBoxDraft(id)), sentence);
  EXPECT_EQ(ErrorText(app->Connect(id).error), sentence);
  EXPECT_EQ(ErrorText(app->StartLocalProxy(id).error), sentence);
  EXPECT_EQ(ErrorText(app->StartTunProxy(id).error), sentence);
  EXPECT_EQ(RunningCores(), 0);
  if (std::filesystem::exists(runtimeDir())) {
    for (const auto& entry : std::filesystem::directory_iterator(runtimeDir())) {
      ADD_FAILURE() << "written before the refusal: " << entry.path();
    }
  }
}

TEST_F(ConnectFailureTest, UnknownNodeIsUnavailableToConnectButExactElsewhere) {
  StartPanel(Scenario(TrojanLinks(2)));
  MakeApp(rig::CoreStubPath());
  ASSERT_TRUE(app->Login(kEmail, kPassword).ok());
  EXPECT_EQ(ErrorText(app->Connect("ffffffffffffffff").error), kMsgNodeUnavailable);
  EXPECT_EQ(ErrorText(app->StartLocalProxy("ffffffffffffffff").error),
            "未找到选中的节点，请刷新订阅后重试");
  EXPECT_EQ(ErrorText(app->GenerateSingBoxDraft("ffffffffffffffff")),
            "未找到选中的节点，请刷新订阅后重试");
  EXPECT_EQ(ErrorText(app->StartTunProxy("ffffffffffffffff").error),
            "未找到选中的节点，请刷新订阅后重试");
  EXPECT_EQ(RunningCores(), 0);
}

TEST_F(ConnectFailureTest, CoreFailuresAreRedactedOrReworded) {
  StartPanel(Scenario(TrojanLinks(1)));
  MakeApp(rig::CoreStubPath());
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);

  // The core refuses the document and names a share link: the user sees the redacted text.
  setenv("ZANTRIVOLA_STUB_CHECK_STDERR", "FATAL decode config: trojan://node-secret@1.2.3.4:443",
         1);
  setenv("ZANTRIVOLA_STUB_CHECK_EXIT", "1", 1);
  auto refused = app->Connect(ids[0]);
  EXPECT_EQ(ErrorText(refused.error),
            "sing-box TUN 配置校验失败: FATAL decode config: [redacted-node-link]");
  unsetenv("ZANTRIVOLA_STUB_CHECK_STDERR");
  unsetenv("ZANTRIVOLA_STUB_CHECK_EXIT");

  // The core dies right after its launch.
  setenv("ZANTRIVOLA_STUB_RUN_STDERR", "bind: address already in use", 1);
  setenv("ZANTRIVOLA_STUB_RUN_EXIT", "1", 1);
  auto died = app->Connect(ids[0]);
  EXPECT_EQ(ErrorText(died.error), "sing-box 启动后已退出: bind: address already in use");
  EXPECT_EQ(died.record.State, "disconnected");
  EXPECT_EQ(RunningCores(), 0);
}

TEST_F(ConnectFailureTest, HangingCheckIsATimeout) {
  StartPanel(Scenario(TrojanLinks(1)));
  MakeApp(rig::CoreStubPath());
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);
  setenv("ZANTRIVOLA_STUB_CHECK_HANG", "1", 1);
  EXPECT_EQ(ErrorText(app->Connect(ids[0]).error), kMsgTunTestTimeout);
  EXPECT_EQ(RunningCores(), 0);
}

// --- Connect: the connectivity test and its rollback ---

TEST_F(ConnectFailureTest, ConnectedThenDisconnected) {
  StartPanel(Scenario(TrojanLinks(2)));
  MakeApp(rig::CoreStubPath());
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 2u);

  auto out = Parse(app->Call("Connect", {ids[0]}));
  EXPECT_EQ(out["state"], "connected_tun");
  EXPECT_EQ(out["message"], "已连接，系统网络已接管");
  EXPECT_EQ(out["checkPassed"], true);
  EXPECT_EQ(out["node"]["id"], ids[0]);
  ASSERT_TRUE(out.contains("test"));
  EXPECT_EQ(out["test"]["success"], true);
  EXPECT_EQ(out["test"]["statusCode"], 204);
  EXPECT_EQ(RunningCores(), 1);
  EXPECT_FALSE(Parse(app->Call("ConnectionStatus", {})).contains("test"));

  // Connected: another node answers the current status; the proxy mode stays put.
  auto again = app->Connect(ids[1]);
  EXPECT_TRUE(again.error.ok());
  EXPECT_EQ(again.record.Node.ID, ids[0]);
  auto mode = app->SetProxyMode("rule");
  EXPECT_EQ(ErrorText(mode.error), kMsgDisconnectBeforeModeSwitch);
  EXPECT_EQ(mode.record, "global");
  EXPECT_EQ(RunningCores(), 1);

  const int before = flushes;
  auto off = Parse(app->Call("Disconnect", {}));
  EXPECT_EQ(off["state"], "disconnected");
  EXPECT_EQ(off["message"], "未连接");
  EXPECT_EQ(flushes, before + 1);
  EXPECT_EQ(RunningCores(), 0);
  EXPECT_EQ(*app->Call("SetProxyMode", {" Rule "}), "\"rule\"");
}

TEST_F(ConnectFailureTest, FailedTestRollsBack) {
  StartPanel(Scenario(TrojanLinks(1)));
  MakeApp(rig::CoreStubPath());
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);
  check->SetAnswer("/generate_204", 500);
  auto r = app->Connect(ids[0]);
  EXPECT_EQ(ErrorText(r.error), kMsgConnectivityFailed);
  EXPECT_EQ(r.record.State, "disconnected");
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(RunningCores(), 0);
}

TEST_F(ConnectFailureTest, TestTimeoutRollsBackWithTheTimeoutSentence) {
  // A site that accepts connections and never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  StartPanel(Scenario(TrojanLinks(1)));
  Options o = MakeOptions(rig::CoreStubPath());
  o.deployment.connectivity_url =
      "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/generate_204";
  app = NewApp(o);
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);
  auto r = app->Connect(ids[0]);
  EXPECT_EQ(ErrorText(r.error), kMsgTunTestTimeout);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(RunningCores(), 0);
  close(fd);
}

// A core that stays up but never finishes its start (its TUN routing never in place) is never
// tested, so never passes: after the wait the start is undone with the time-out sentence.
TEST_F(ConnectFailureTest, CoreThatNeverFinishesItsStartRollsBackUntested) {
  StartPanel(Scenario(TrojanLinks(1)));
  MakeApp(rig::CoreStubPath());
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);
  setenv("ZANTRIVOLA_STUB_RUN_STARTED_AFTER_MS", "never", 1);
  const size_t seen = check->Requests().size();
  auto r = app->Connect(ids[0]);
  EXPECT_EQ(ErrorText(r.error), kMsgTunTestTimeout);
  EXPECT_EQ(r.record.State, "disconnected");
  EXPECT_EQ(check->Requests().size(), seen) << "tested before the core had started";
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(RunningCores(), 0);
}

TEST_F(ConnectFailureTest, DisconnectRecoversAndRespectsTheLocalProxy) {
  StartPanel(Scenario(TrojanLinks(1)));
  MakeApp(rig::CoreStubPath());

  // Nothing runs: the recovery still runs; a failed one gives the longer sentence.
  auto idle = app->Disconnect();
  EXPECT_TRUE(idle.error.ok());
  EXPECT_EQ(idle.record.Message, "未连接");
  EXPECT_EQ(flushes, 1);
  flushFails = true;
  EXPECT_EQ(app->Disconnect().record.Message, kMsgDisconnectedRecoveryFailed);
  flushFails = false;

  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);
  auto local = Parse(app->Call("StartLocalProxy", {ids[0]}));
  EXPECT_EQ(local["running"], true);
  EXPECT_EQ(local["socksAddress"], "127.0.0.1:2081");

  EXPECT_EQ(ErrorText(app->Connect(ids[0]).error), kMsgLocalProxyRunning);
  EXPECT_EQ(ErrorText(app->Disconnect().error), kMsgStopLocalProxyInAdvanced);
  EXPECT_EQ(ErrorText(app->SetProxyMode("rule").error), kMsgDisconnectBeforeModeSwitch);
  // The runner's own conflict text reaches StartTunProxy unchanged.
  EXPECT_EQ(ErrorText(app->StartTunProxy(ids[0]).error), "本地代理运行中，请先停止代理再启动 TUN");
  EXPECT_EQ(RunningCores(), 1);

  // The tray's disconnect stops the local proxy and, without TUN, recovers nothing.
  const int before = flushes;
  EXPECT_TRUE(app->TrayDisconnect().ok());
  EXPECT_EQ(flushes, before);
  EXPECT_EQ(RunningCores(), 0);
  EXPECT_EQ(app->ConnectionStatus().State, "disconnected");
}

// After the shutdown has begun (a logout's stop signal racing a start at login, a queued
// bridge call) no start launches a core: each answers at once, before any request.
TEST_F(ConnectFailureTest, StartsAfterShutdownAnswerAtOnceAndStartNothing) {
  StartPanel(Scenario(TrojanLinks(1)));
  MakeApp(rig::CoreStubPath());
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);
  app->OnShutdown();
  const size_t before = panel->Requests().size();
  auto connected = app->Connect(ids[0]);
  EXPECT_EQ(ErrorText(connected.error), kMsgShuttingDown);
  EXPECT_EQ(connected.record.State, "disconnected");
  EXPECT_EQ(ErrorText(app->StartTunProxy(ids[0]).error), kMsgShuttingDown);
  EXPECT_EQ(ErrorText(app->StartLocalProxy(ids[0]).error), kMsgShuttingDown);
  EXPECT_EQ(panel->Requests().size(), before) << "a refused start fetched the subscription";
  EXPECT_EQ(RunningCores(), 0);
}

// --- concurrency ---

TEST_F(ConnectFailureTest, TwentyConcurrentConnectsLeaveOneCore) {
  StartPanel(Scenario(TrojanLinks(20)));
  MakeApp(rig::CoreStubPath());
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 20u);

  std::vector<std::future<Reported<runner::ConnectionStatus>>> calls;
  for (const auto& id : ids) {
    calls.push_back(std::async(std::launch::async, [this, id] { return app->Connect(id); }));
  }
  std::string node;
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r.error.ok()) << r.error.error().text();
    EXPECT_EQ(r.record.State, "connected_tun");
    if (node.empty()) node = r.record.Node.ID;
    EXPECT_EQ(r.record.Node.ID, node) << "every call reports the one core that runs";
  }
  EXPECT_EQ(RunningCores(), 1);
  EXPECT_EQ(app->ConnectionStatus().Node.ID, node);
}

TEST_F(ConnectFailureTest, TrayDisconnectDuringConnectLeavesNothingRunning) {
  StartPanel(Scenario(TrojanLinks(1)));
  MakeApp(rig::CoreStubPath());
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);
  // Each delay lands the disconnect in another step: the draft, the check, the 500 ms wait,
  // the test, or just after the connection.
  for (int delayMs : {0, 20, 120, 400, 800, 1500}) {
    SCOPED_TRACE(delayMs);
    auto connect = std::async(std::launch::async, [this, &ids] { return app->Connect(ids[0]); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    auto stopped = app->TrayDisconnect();
    EXPECT_TRUE(stopped.ok()) << stopped.error().text();
    ASSERT_EQ(connect.wait_for(30s), std::future_status::ready);
    auto answered = connect.get();
    // A disconnect that came first lets the connection through; one that came later ends it.
    // Either way the status tells the truth about the core.
    const std::string state = app->ConnectionStatus().State;
    EXPECT_EQ(RunningCores(), state == "disconnected" ? 0 : 1) << state;
    if (delayMs > 0) {
      EXPECT_EQ(state, "disconnected") << "a disconnect during the connection ends it";
      if (!answered.error.ok()) {
        EXPECT_EQ(answered.record.State, "disconnected");
      }
    }
    ASSERT_TRUE(app->TrayDisconnect().ok());
    EXPECT_EQ(RunningCores(), 0);
  }
}

// A failed recovery after the tray stops a TUN connection reaches the tray's caller, for the
// disconnect and for the quit; the core is gone either way and the quit still goes through.
TEST_F(ConnectFailureTest, TrayRecoveryFailureReachesTheCaller) {
  StartPanel(Scenario(TrojanLinks(1)));
  MakeApp(rig::CoreStubPath());
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);
  RecordingHost host;
  app->OnStartup(&host);  // no tray factory: the quit goes to the host alone

  struct Case {
    const char* name;
    bool flushFails;
    std::function<base::Status()> call;
  };
  const Case cases[] = {
      {"disconnect, flush works", false, [&] { return app->TrayDisconnect(); }},
      {"disconnect, flush fails", true, [&] { return app->TrayDisconnect(); }},
      {"quit, flush fails", true, [&] { return app->TrayQuit(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app->Connect(ids[0]).error.ok());
    ASSERT_EQ(app->ConnectionStatus().State, "connected_tun");
    flushFails = c.flushFails;
    const int before = flushes;
    const base::Status stopped = c.call();
    EXPECT_EQ(flushes, before + 1);
    if (c.flushFails) {
      EXPECT_EQ(ErrorText(stopped), "恢复网络失败: flush refused");
    } else {
      EXPECT_TRUE(stopped.ok()) << stopped.error().text();
    }
    EXPECT_EQ(RunningCores(), 0);
    EXPECT_EQ(app->ConnectionStatus().State, "disconnected");
  }
  EXPECT_EQ(host.Calls().back(), "quit");
}

// --- the combined status poll ---

// A revision stands for exactly one text however many threads ask at once, and moves on
// exactly when the text differs from the one before.
TEST(StatusRevisions, OneTextPerRevisionUnderConcurrentCallers) {
  StatusRevisions revisions;
  EXPECT_EQ(revisions.Of("a"), "1");
  EXPECT_EQ(revisions.Of("a"), "1");
  EXPECT_EQ(revisions.Of("b"), "2");
  EXPECT_EQ(revisions.Of("a"), "3") << "a text seen before is still a change from the last";
  EXPECT_EQ(revisions.Of(""), "4") << "an empty text is a text like any other";
  EXPECT_EQ(revisions.Of(""), "4");

  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;
  std::vector<std::vector<std::pair<std::string, std::string>>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Long texts, so that a torn compare or copy would show.
        std::string text(512, static_cast<char>('a' + (i / 50 + t) % 3));
        seen[t].emplace_back(revisions.Of(text), std::move(text));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, std::string> textOf;
  for (const auto& calls : seen) {
    for (const auto& [revision, text] : calls) {
      auto it = textOf.emplace(revision, text).first;
      ASSERT_EQ(it->second, text) << "revision " << revision << " stands for two texts";
    }
  }
  // Settled: the same text keeps the revision, the next one moves it on by one.
  const std::string settled = revisions.Of("settled");
  EXPECT_EQ(revisions.Of("settled"), settled);
  EXPECT_EQ(revisions.Of("moved"), std::to_string(std::stoull(settled) + 1));
}

TEST_F(AppTest, RuntimeStatusAnswersTheFourRecordsOrUnchanged) {
  StartPanel(Scenario(TrojanLinks(1)));
  MakeApp(rig::CoreStubPath());

  // The four records as the four operations answer them, under one revision.
  auto first = Parse(app->Call("RuntimeStatus", {""}));
  EXPECT_EQ(first["unchanged"], false);
  EXPECT_EQ(first["localProxy"], Parse(app->Call("LocalProxyStatus", {})));
  EXPECT_EQ(first["tunProxy"], Parse(app->Call("TunProxyStatus", {})));
  EXPECT_EQ(first["tunEnvironment"], Parse(app->Call("TunEnvironmentStatus", {})));
  EXPECT_EQ(first["connection"], Parse(app->Call("ConnectionStatus", {})));
  const std::string idle = first["revision"].get<std::string>();

  // Nothing changed: the holder of the revision hears only that; any other caller gets the
  // records again under the same revision.
  EXPECT_EQ(*app->Call("RuntimeStatus", {idle}),
            R"({"unchanged":true,"revision":")" + idle + R"("})");
  auto stale = Parse(app->Call("RuntimeStatus", {"0"}));
  EXPECT_EQ(stale["revision"], idle);
  EXPECT_EQ(stale["connection"], first["connection"]);

  // Each change of any record moves the revision on, also a change back to an earlier state.
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(app->StartLocalProxy(ids[0]).error.ok());
  auto running = Parse(app->Call("RuntimeStatus", {idle}));
  EXPECT_EQ(running["unchanged"], false);
  EXPECT_NE(running["revision"], idle);
  EXPECT_EQ(running["localProxy"]["running"], true);
  EXPECT_EQ(running["connection"]["state"], "connected_local");
  EXPECT_EQ(running["tunEnvironment"]["isAdmin"], true);
  const std::string proxyOn = running["revision"].get<std::string>();
  EXPECT_EQ(Parse(app->Call("RuntimeStatus", {proxyOn}))["unchanged"], true);

  admin = false;  // one member of two records
  auto notAdmin = Parse(app->Call("RuntimeStatus", {proxyOn}));
  EXPECT_EQ(notAdmin["unchanged"], false);
  EXPECT_EQ(notAdmin["tunEnvironment"]["isAdmin"], false);
  EXPECT_EQ(notAdmin["localProxy"], running["localProxy"]);
  admin = true;

  ASSERT_TRUE(app->StopLocalProxy().error.ok());
  const std::string adminOff = notAdmin["revision"].get<std::string>();
  auto stopped = Parse(app->Call("RuntimeStatus", {adminOff}));
  EXPECT_EQ(stopped["unchanged"], false);
  for (const char* record : {"localProxy", "tunProxy", "tunEnvironment", "connection"}) {
    EXPECT_EQ(stopped[record], first[record]) << record;
  }
  std::set<std::string> revisions = {idle, proxyOn, adminOff,
                                     stopped["revision"].get<std::string>()};
  EXPECT_EQ(revisions.size(), 4u);
}

// Pollers on many threads while the core starts and stops: every answer's revision stands for
// the records it came with, and "unchanged" only ever answers the revision now in force.
TEST_F(AppTest, RuntimeStatusIsConsistentUnderConcurrentPolls) {
  StartPanel(Scenario(TrojanLinks(1)));
  MakeApp(rig::CoreStubPath());
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);

  std::atomic<bool> done{false};
  std::mutex mu;
  std::map<std::string, nlohmann::json> recordsOf;
  std::atomic<int> unchanged{0}, faults{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 4; ++t) {
    pollers.emplace_back([&] {
      std::string held;
      while (!done) {
        auto answer = app->Call("RuntimeStatus", {held});
        if (!answer.ok()) {
          ++faults;
          continue;
        }
        auto j = nlohmann::json::parse(*answer);
        if (j["unchanged"] == true) {
          if (j["revision"] != held) ++faults;
          ++unchanged;
          continue;
        }
        if (j["revision"] == held) ++faults;  // the holder of the revision in force
        held = j["revision"].get<std::string>();
        j.erase("revision");
        std::lock_guard lock(mu);
        if (recordsOf.emplace(held, j).first->second != j) ++faults;
      }
    });
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(app->StartLocalProxy(ids[0]).error.ok());
    ASSERT_TRUE(app->StopLocalProxy().error.ok());
  }
  std::this_thread::sleep_for(100ms);
  done = true;
  for (auto& th : pollers) th.join();
  EXPECT_EQ(faults, 0);
  EXPECT_GT(unchanged, 0);
  EXPECT_GE(recordsOf.size(), 3u) << "the starts and stops were seen";
}

// --- window and tray ---

class FakeTray : public TrayIcon {
 public:
  explicit FakeTray(base::Status start) : start_(std::move(start)) {}
  base::Status Start() override { return start_; }
  void Stop() override { ++stops; }
  void ShowStatus(const std::string& tooltip, const std::string& menuLine) override {
    std::lock_guard lock(mu);
    shown.push_back(tooltip + "|" + menuLine);
  }
  std::atomic<int> stops{0};
  std::mutex mu;
  std::vector<std::string> shown;  // guarded by mu

 private:
  base::Status start_;
};

// The options with a tray factory that makes a FakeTray which starts; `tray` (and `callbacks`,
// when given) receive the tray and the callbacks the app made it with.
Options WithFakeTray(Options o, FakeTray*& tray, TrayCallbacks* callbacks = nullptr) {
  o.trayFactory = [&tray, callbacks](TrayCallbacks cb) -> base::Result<std::unique_ptr<TrayIcon>> {
    if (callbacks != nullptr) *callbacks = std::move(cb);
    auto t = std::make_unique<FakeTray>(base::Ok());
    tray = t.get();
    return std::unique_ptr<TrayIcon>(std::move(t));
  };
  return o;
}

TEST_F(AppTest, WindowOperationsNeedTheHost) {
  MakeApp(rig::CoreStubPath());
  EXPECT_EQ(ErrorText(app->Call("HideToTray", {})), kMsgWindowNotReady);
  EXPECT_EQ(ErrorText(app->Call("ShowMainWindow", {})), kMsgWindowNotReady);
  EXPECT_EQ(ErrorText(app->Call("TrayQuit", {})), kMsgWindowNotReady);
  EXPECT_EQ(*app->Call("TrayDisconnect", {}), "null");
}

TEST_F(AppTest, StartupTrayAndQuit) {
  FakeTray* tray = nullptr;
  TrayCallbacks callbacks;
  app = NewApp(WithFakeTray(MakeOptions(rig::CoreStubPath()), tray, &callbacks));
  RecordingHost host;
  app->OnStartup(&host);
  ASSERT_NE(tray, nullptr);

  // The icon toggles the window: visible after start-up, so the first click hides it.
  callbacks.OnToggle();
  EXPECT_EQ(host.Calls(), std::vector<std::string>({"hide"}));
  callbacks.OnToggle();
  EXPECT_EQ(host.Calls(), std::vector<std::string>({"hide", "show", "unminimise", "top-on"}));
  for (int i = 0; i < 100 && host.Calls().size() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host.Calls().back(), "top-off");

  // A close request only hides the window until the tray's quit.
  EXPECT_TRUE(app->OnBeforeClose());
  EXPECT_EQ(host.Calls().back(), "hide");
  callbacks.OnQuit();
  EXPECT_EQ(host.Calls().back(), "quit");
  EXPECT_EQ(tray->stops, 1);
  EXPECT_FALSE(app->OnBeforeClose());
  app->OnShutdown();
}

TEST_F(ConnectFailureTest, EveryChangeIsPushedOnceToThePageAndTheTray) {
  StartPanel(Scenario(TrojanLinks(1)));
  FakeTray* tray = nullptr;
  app = NewApp(WithFakeTray(MakeOptions(rig::CoreStubPath()), tray));
  RecordingHost host;
  app->OnStartup(&host);
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);

  // Each operation that changes the connection pushes what it left, once; the host has it
  // before the operation answers.
  using States = std::vector<std::string>;
  ASSERT_TRUE(app->StartLocalProxy(ids[0]).error.ok());
  EXPECT_EQ(host.Pushes(), States({"connected_local"}));
  (void)app->StartLocalProxy(ids[0]);  // already running: nothing changed, nothing pushed
  EXPECT_EQ(host.Pushes(), States({"connected_local"}));
  ASSERT_TRUE(app->StopLocalProxy().error.ok());
  ASSERT_TRUE(app->Connect(ids[0]).error.ok());
  ASSERT_TRUE(app->TrayDisconnect().ok());
  EXPECT_EQ(host.Pushes(),
            States({"connected_local", "disconnected", "connected_tun", "disconnected"}));

  // A failed start ends as it began: the last push says so. A core that ends by itself is
  // pushed as it happens: the wanted connection is being restarted.
  check->SetAnswer("/generate_204", 500);
  EXPECT_FALSE(app->Connect(ids[0]).error.ok());
  EXPECT_EQ(host.Pushes().back(), "disconnected");
  const size_t before = host.Pushes().size();
  setenv("ZANTRIVOLA_STUB_RUN_EXIT_AFTER_MS", "1500", 1);
  setenv("ZANTRIVOLA_STUB_RUN_EXIT", "1", 1);
  ASSERT_TRUE(app->StartLocalProxy(ids[0]).error.ok());
  ASSERT_TRUE(host.WaitForPushes(before + 2));
  EXPECT_EQ(host.Pushes()[before], "connected_local");
  EXPECT_EQ(host.Pushes()[before + 1], "reconnecting");
  // Ends the restarts before the stub's fault is taken back, so no later push races the checks.
  app->OnShutdown();
  unsetenv("ZANTRIVOLA_STUB_RUN_EXIT_AFTER_MS");
  unsetenv("ZANTRIVOLA_STUB_RUN_EXIT");

  // The tray heard every push: the plain tooltip for the settled states, then the restart.
  ASSERT_NE(tray, nullptr);
  {
    std::lock_guard lock(tray->mu);
    ASSERT_GE(tray->shown.size(), before + 2);
    const States settled(tray->shown.begin(), tray->shown.begin() + before + 1);
    EXPECT_EQ(settled, States(before + 1, appmeta::Current().Name + "|"));
    EXPECT_EQ(tray->shown[before + 1].rfind(appmeta::Current().Name + " - 正在重新连接|", 0), 0u)
        << tray->shown[before + 1];
  }
}

TEST(TrayStatus, OnlyARestartOrAGivenUpConnectionAddsToTheName) {
  const std::string name = appmeta::Current().Name;
  struct Case {
    const char* state;
    const char* message;
    std::string tooltip;
    std::string line;
  };
  const Case cases[] = {
      {"connected_tun", "已重新连接", name, ""},
      {"connected_local", "", name, ""},
      {"disconnected", "未连接", name, ""},
      {"reconnecting", "连接中断，正在重新连接…（第 2 次）", name + " - 正在重新连接",
       "连接中断，正在重新连接…（第 2 次）"},
      {"reconnecting", "", name + " - 正在重新连接", "正在重新连接…"},
      {"error", "自动重新连接失败。", name + " - 连接已中断", "自动重新连接失败。"},
  };
  for (const Case& c : cases) {
    runner::ConnectionStatus status;
    status.State = c.state;
    status.Message = c.message;
    const TrayStatus shown = TrayStatusFor(status);
    EXPECT_EQ(shown.tooltip, c.tooltip) << c.state;
    EXPECT_EQ(shown.menuLine, c.line) << c.state;
  }
}

TEST_F(AppTest, TrayStartFailureIsNotFatal) {
  Options o = MakeOptions(rig::CoreStubPath());
  o.trayFactory = [](TrayCallbacks) -> base::Result<std::unique_ptr<TrayIcon>> {
    return base::Error("tray icon is empty");
  };
  app = NewApp(o);
  RecordingHost host;
  ::testing::internal::CaptureStderr();
  app->OnStartup(&host);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("zantrivola tray init failed: tray icon is empty"), std::string::npos) << log;
  EXPECT_TRUE(app->ShowMainWindow().ok());
  EXPECT_TRUE(app->TrayQuit().ok());
  EXPECT_EQ(host.Calls().back(), "quit");
}

// --- start at login, connect at start, notifications ---

bool Contains(const std::vector<std::string>& calls, const std::string& want) {
  return std::find(calls.begin(), calls.end(), want) != calls.end();
}

TEST_F(AppTest, LaunchAtLoginWritesTheEntryAndReadsItBack) {
  Options o = MakeOptions(rig::CoreStubPath());
  // A path the desktop's Exec rules must quote and escape, or it splits or expands.
  o.autostartExecutable = "/opt/my apps/zan\"tri$HOME`x`/100%/zantrivola";
  app = NewApp(o);
  const auto entry = config_home() / "autostart" / "zantrivola.desktop";
  const auto settingsFile = config_home() / "zantrivola" / "settings.json";

  EXPECT_EQ(*app->Call("GetStartupSettings", {}),
            R"({"launchAtLogin":false,"connectAtStart":false})");
  EXPECT_EQ(*app->Call("SetLaunchAtLogin", {"true"}),
            R"({"launchAtLogin":true,"connectAtStart":false})");
  const std::string text = testing::ReadFile(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find(
          "\nExec=\"/opt/my apps/zan\\\\\"tri\\\\$HOME\\\\`x\\\\`/100%%/zantrivola\" --hidden\n"),
      std::string::npos)
      << text;
  EXPECT_NE(testing::ReadFile(settingsFile).find("\"launchAtLogin\": true"), std::string::npos);

  EXPECT_EQ(*app->Call("SetConnectAtStart", {"true"}),
            R"({"launchAtLogin":true,"connectAtStart":true})");
  // The user deletes the entry (or turns it off in the desktop's settings): the switch follows.
  std::filesystem::remove(entry);
  EXPECT_EQ(*app->Call("GetStartupSettings", {}),
            R"({"launchAtLogin":false,"connectAtStart":true})");
  ASSERT_TRUE(app->SetLaunchAtLogin("true").error.ok());
  testing::WriteFile(entry, testing::ReadFile(entry) + "Hidden=true\n");
  EXPECT_FALSE(app->GetStartupSettings().LaunchAtLogin);

  EXPECT_EQ(*app->Call("SetLaunchAtLogin", {"false"}),
            R"({"launchAtLogin":false,"connectAtStart":true})");
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(app->SetLaunchAtLogin("false").error.ok())
      << "removing an absent entry is no failure";
  EXPECT_EQ(ErrorText(app->Call("SetLaunchAtLogin", {"yes"})),
            "switch value must be \"true\" or \"false\"");
  EXPECT_EQ(ErrorText(app->Call("SetConnectAtStart", {""})),
            "switch value must be \"true\" or \"false\"");
  // The proxy mode lives beside the switches and is untouched by them.
  EXPECT_EQ(app->GetProxyMode(), "global");
  ASSERT_TRUE(app->SetProxyMode("rule").error.ok());
  EXPECT_TRUE(app->GetStartupSettings().ConnectAtStart);
}

class StartAtLoginTest : public ConnectFailureTest {
 protected:
  // An App started as the autostart entry starts it.
  void StartHidden() {
    Options o = MakeOptions(rig::CoreStubPath());
    o.startedHidden = true;
    app = NewApp(o);
    app->OnStartup(&host);
  }
  RecordingHost host;
};

TEST_F(StartAtLoginTest, ConnectsToTheLastNodeAndSaysSo) {
  StartPanel(Scenario(TrojanLinks(2)));
  MakeApp(rig::CoreStubPath());
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 2u);
  // The last successful connection names the node; a failed one does not replace it.
  ASSERT_TRUE(app->Connect(ids[1]).error.ok());
  // Naming another node while connected answers the running connection: ids[1] stays.
  ASSERT_TRUE(app->Connect(ids[0]).error.ok());
  ASSERT_TRUE(app->Disconnect().error.ok());
  check->SetAnswer("/generate_204", 500);
  ASSERT_FALSE(app->Connect(ids[0]).error.ok());
  check->SetAnswer("/generate_204", 204);
  ASSERT_TRUE(app->SetConnectAtStart("true").error.ok());
  app.reset();

  StartHidden();
  EXPECT_EQ(host.Calls(), std::vector<std::string>({"notify:" + std::string(kMsgConnected)}))
      << "started hidden: no window, one word";
  EXPECT_EQ(app->ConnectionStatus().State, "connected_tun");
  EXPECT_EQ(app->ConnectionStatus().Node.ID, ids[1]);
  EXPECT_EQ(RunningCores(), 1);
}

TEST_F(StartAtLoginTest, FailureOrRefusalAtStart) {
  StartPanel(Scenario(TrojanLinks(1)));
  MakeApp(rig::CoreStubPath());
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(app->Connect(ids[0]).error.ok());
  ASSERT_TRUE(app->Disconnect().error.ok());
  app.reset();

  // Switch off (the default): a hidden start connects nothing.
  StartHidden();
  EXPECT_TRUE(host.Calls().empty());
  EXPECT_EQ(RunningCores(), 0);
  ASSERT_TRUE(app->SetConnectAtStart("true").error.ok());
  app.reset();

  // The attempt fails: the page's sentence reaches the notification.
  check->SetAnswer("/generate_204", 500);
  StartHidden();
  EXPECT_TRUE(Contains(host.Calls(), "notify:" + std::string(kMsgConnectivityFailed)));
  EXPECT_EQ(RunningCores(), 0);
  app.reset();

  // TUN is not allowed for this user: nothing is tried, one log line says why.
  check->SetAnswer("/generate_204", 204);
  admin = false;
  ::testing::internal::CaptureStderr();
  StartHidden();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("zantrivola connect at start skipped"), std::string::npos) << log;
  EXPECT_EQ(RunningCores(), 0);
}

TEST_F(StartAtLoginTest, TheCoreEndingByItselfIsToldOnlyWhileHidden) {
  StartPanel(Scenario(TrojanLinks(1)));
  MakeApp(rig::CoreStubPath());
  RecordingHost shown;
  app->OnStartup(&shown);
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);
  auto notes = [&] {
    std::vector<std::string> n;
    for (const std::string& c : shown.Calls())
      if (c.starts_with("notify:")) n.push_back(c);
    return n;
  };
  // Kills the core and waits for its successor to be judged and running.
  auto crash = [&] {
    const int pid = app->ConnectionStatus().PID;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    for (int i = 0; i < 400; ++i) {
      const runner::ConnectionStatus s = app->ConnectionStatus();
      if (s.State == "connected_tun" && s.PID != pid) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "no new core";
  };

  // Shown: the page tells it; a hidden window gets the notification instead.
  ASSERT_TRUE(app->Connect(ids[0]).error.ok());
  crash();
  EXPECT_TRUE(notes().empty());

  ASSERT_TRUE(app->HideToTray().ok());
  crash();
  for (int i = 0; i < 100 && notes().empty(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(notes(), std::vector<std::string>{"notify:" + std::string(kMsgReconnected)});

  // A stop the user asked for is no news.
  const size_t before = shown.Calls().size();
  ASSERT_TRUE(app->TrayDisconnect().ok());
  EXPECT_EQ(shown.Calls().size(), before);
  EXPECT_EQ(RunningCores(), 0);
  app->OnShutdown();
}

// --- the kill switch ---

class KillSwitchTest : public StartAtLoginTest {
 protected:
  std::string TunDocument() { return testing::ReadFile(runtimeDir() / "tun-config.json"); }
  // A core that dies stays dead: the restarts give up at once, so the block stands without a
  // tunnel as it does once they have failed.
  Options DiesForGood(Options o) {
    o.healing.maxFailedRestarts = 0;
    return o;
  }
  // Waits (bounded) until the host was told `sentence`.
  bool Told(const std::string& sentence) {
    for (int i = 0; i < 200 && !Contains(host.Calls(), "notify:" + sentence); ++i)
      std::this_thread::sleep_for(25ms);
    return Contains(host.Calls(), "notify:" + sentence);
  }
};

TEST_F(KillSwitchTest, OffLeavesTheDocumentAndTheFirewallAlone) {
  StartPanel(Scenario(TrojanLinks(1)));
  MakeApp(rig::CoreStubPath());
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(
      Parse(app->Call("GetKillSwitch", {})),
      nlohmann::json::parse(R"({"enabled":false,"blocking":false,"message":"断网保护未开启"})"));
  ASSERT_TRUE(app->Connect(ids[0]).error.ok());
  const std::string doc = TunDocument();
  EXPECT_EQ(doc.find("default_mark"), std::string::npos);
  EXPECT_EQ(doc.find("interface_name"), std::string::npos);
  ASSERT_TRUE(app->Disconnect().error.ok());
  ASSERT_TRUE(app->RecoverNetwork().error.ok());
  EXPECT_TRUE(blocker->calls().empty()) << "the switch off never reaches the firewall";
}

TEST_F(KillSwitchTest, ArmedBeforeTheCoreKeptWhenItDiesLiftedByDisconnect) {
  StartPanel(Scenario(TrojanLinks(2)));
  app = NewApp(DiesForGood(MakeOptions(rig::CoreStubPath())));
  app->OnStartup(&host);
  ASSERT_TRUE(app->HideToTray().ok());
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 2u);
  auto on = app->SetKillSwitch("true");
  ASSERT_TRUE(on.error.ok());
  EXPECT_EQ(on.record.Message, kMsgKillSwitchReady);
  EXPECT_EQ(ErrorText(app->Call("SetKillSwitch", {"yes"})),
            "switch value must be \"true\" or \"false\"");

  int coresAtArm = -1;
  blocker->onArm = [&] {
    if (coresAtArm < 0) coresAtArm = RunningCores();
  };
  ASSERT_TRUE(app->Connect(ids[0]).error.ok());
  EXPECT_EQ(coresAtArm, 0) << "armed before the core starts";
  const killswitch::ArmRequest armed = blocker->last();
  EXPECT_EQ(armed.mark, killswitch::kCoreMark);
  EXPECT_EQ(armed.tunInterface, killswitch::kTunInterface);
  ASSERT_EQ(armed.allow.size(), 1u);
  EXPECT_EQ(armed.allow[0].Text(), "127.0.0.1:" + std::to_string(panel->port()));
  const std::string doc = TunDocument();
  EXPECT_NE(doc.find("\"default_mark\": 31350"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"interface_name\": \"zantrivola-tun\""), std::string::npos) << doc;
  EXPECT_EQ(app->GetKillSwitch().Message, kMsgKillSwitchActive);

  // The core dies: the block stays, and the user is told.
  const int pid = app->ConnectionStatus().PID;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(Told(std::string(kMsgKillSwitchBlocking)));
  EXPECT_TRUE(blocker->armed());
  KillSwitchStatus blocking = app->GetKillSwitch();
  EXPECT_TRUE(blocking.Blocking);
  EXPECT_EQ(blocking.Message, kMsgKillSwitchBlocking);
  EXPECT_EQ(app->ConnectionStatus().Message, kMsgKillSwitchBlocking);

  // Reconnecting to the same node runs the last working document: the panel is not asked.
  const size_t requests = panel->Requests().size();
  ASSERT_TRUE(app->Connect(ids[0]).error.ok());
  EXPECT_EQ(panel->Requests().size(), requests);
  EXPECT_FALSE(app->GetKillSwitch().Blocking);
  EXPECT_TRUE(blocker->armed());

  auto off = app->Disconnect();
  ASSERT_TRUE(off.error.ok());
  EXPECT_EQ(off.record.Message, kMsgDisconnected);
  EXPECT_FALSE(blocker->armed());
  EXPECT_EQ(RunningCores(), 0);
  app->OnShutdown();
}

TEST_F(KillSwitchTest, RecoverySwitchingOffAndAFailedConnectEachLiftTheBlock) {
  StartPanel(Scenario(TrojanLinks(1)));
  app = NewApp(DiesForGood(MakeOptions(rig::CoreStubPath())));
  auto ids = SignInAndListNodes();
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(app->SetKillSwitch("true").error.ok());

  // A connection that never comes up takes its block with it.
  check->SetAnswer("/generate_204", 500);
  EXPECT_EQ(ErrorText(app->Connect(ids[0]).error), kMsgConnectivityFailed);
  EXPECT_FALSE(blocker->armed());
  check->SetAnswer("/generate_204", 204);

  // A block that cannot be armed refuses the connection rather than running unprotected.
  blocker->failArm = true;
  EXPECT_EQ(ErrorText(app->Connect(ids[0]).error), kMsgKillSwitchArmFailed);
  EXPECT_EQ(RunningCores(), 0);
  blocker->failArm = false;

  auto killCore = [&] {
    ASSERT_TRUE(app->Connect(ids[0]).error.ok());
    ASSERT_EQ(::kill(app->ConnectionStatus().PID, SIGKILL), 0);
    for (int i = 0; i < 200 && app->ConnectionStatus().Running; ++i)
      std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(app->GetKillSwitch().Blocking);
  };
  killCore();
  ASSERT_TRUE(app->RecoverNetwork().error.ok());
  EXPECT_FALSE(blocker->armed());
  EXPECT_FALSE(app->GetKillSwitch().Blocking);

  killCore();
  auto off = app->SetKillSwitch("false");
  ASSERT_TRUE(off.error.ok());
  EXPECT_FALSE(off.record.Enabled);
  EXPECT_FALSE(off.record.Blocking);
  EXPECT_FALSE(blocker->armed());
}

TEST_F(KillSwitchTest, AStartThatFindsOurBlockStandingOffersTheWayOut) {
  StartPanel(Scenario(TrojanLinks(1)));
  blocker->setArmed(true);  // left by a client that was killed
  MakeApp(rig::CoreStubPath());
  app->OnStartup(&host);
  EXPECT_TRUE(app->GetKillSwitch().Blocking);
  EXPECT_EQ(app->ConnectionStatus().Message, kMsgKillSwitchBlocking);
  ASSERT_TRUE(app->RecoverNetwork().error.ok());
  EXPECT_FALSE(blocker->armed());
  EXPECT_EQ(app->ConnectionStatus().Message, kMsgDisconnected);
  app->OnShutdown();
}

}  // namespace
}  // namespace zantrivola::app
