// End to end with real parts only: the panel double over HTTPS with a test CA, the real proxy
// core found where the runner looks for it (the data folder's core/sing-box), a real Trojan
// server, a check site answering 204, and TUN for real inside network namespaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/user_messages.h"
#include "base/encoding.h"
#include "integration/cli_runner.h"
#include "panel_double.h"
#include "rig/check_server.h"
#include "rig/core.h"
#include "rig/net.h"
#include "rig/netns.h"
#include "rig/process.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

#ifdef ZANTRIVOLA_APP_BIN
#include "desktop/headless.h"
#include "desktop/notification_server.h"
#endif

namespace zantrivola::integration {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kEmail = "rider@example.com";
constexpr const char* kPassword = "correct horse";
constexpr const char* kToken = "tok-integration-0001";

// The node id the client derives from a share link.
std::string NodeID(const std::string& link) { return base::Sha256Hex(link).substr(0, 16); }

std::string Scenario(const std::vector<std::string>& links) {
  json user = {{"email", kEmail},
               {"password", kPassword},
               {"token", kToken},
               {"subscription", {{"plan", {{"name", "标准"}}}, {"transfer_enable", 1073741824}}},
               {"content", links},
               {"contentEncoding", "base64"}};
  return json{{"users", json::array({user})},
              {"plans", json::array({{{"id", 1}, {"name", "标准"}}})}}
      .dump();
}

class EndToEnd : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (rig::CorePath().empty())
      return testing::MissingPrerequisite("the build found no proxy core (ZANTRIVOLA_CORE_BIN)");
    pki = testing::MakeTestPKI(root() / "pki", "e2e",
                               {rig::NetnsPair::kServerIP, rig::NetnsPair::kSiteIP});
    // The core is a Go program: this is its only extra trust anchor for the Trojan server.
    setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
    // Where the runner looks: the data folder's core/sing-box (nothing beside the test binary).
    auto core = config_home() / "zantrivola" / "core" / "sing-box";
    std::filesystem::create_directories(core.parent_path());
    std::filesystem::create_symlink(rig::CorePath(), core);
    std::filesystem::create_directories(root() / "rig");
  }

  base::Context Deadline(int s) {
    return base::Context::Background().WithTimeout(std::chrono::seconds(s));
  }

  std::unique_ptr<paneldouble::PanelDouble> StartPanel(const std::vector<std::string>& links,
                                                       const std::string& host = "127.0.0.1") {
    auto p = paneldouble::PanelDouble::New(Scenario(links));
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return nullptr;
    auto st = (*p)->Start(
        {.host = host, .cert_file = pki.server_cert.string(), .key_file = pki.server_key.string()});
    EXPECT_TRUE(st.ok()) << st.error().text();
    return std::move(*p);
  }

  // A real Trojan server (the core) on loopback and the share link, named `name`, that reaches it.
  std::unique_ptr<rig::Daemon> StartTrojan(const std::string& name, std::string& link) {
    const std::string password = "pw-" + rig::RandomHex(12);
    std::vector<rig::Listener> listeners{{.protocol = rig::Listener::Protocol::kTrojan,
                                          .secret = password,
                                          .tls = rig::CertPair{pki.server_cert, pki.server_key}}};
    auto server = rig::StartCoreServer(listeners, {.dir = root() / "rig"});
    EXPECT_TRUE(server.ok()) << server.error().text();
    if (!server.ok()) return nullptr;
    link = "trojan://" + password + "@127.0.0.1:" + std::to_string(listeners[0].port) +
           "?sni=localhost#" + name;
    return std::move(*server);
  }

  // TUN for real: the client side in one namespace; the panel, a Trojan server (the core) and
  // the check site in the other.
  struct NamespacedWorld {
    std::optional<rig::NetnsPair> ns;
    std::unique_ptr<rig::CheckServer> check;
    std::unique_ptr<rig::Daemon> server;
    std::unique_ptr<paneldouble::PanelDouble> panel;
    std::string id;  // the one node's id
    std::map<std::string, std::string> env;
  };

  NamespacedWorld StartNamespacedWorld() {
    NamespacedWorld w;
    auto ns = rig::NetnsPair::Create();
    EXPECT_TRUE(ns.ok()) << ns.error().text();
    if (!ns.ok()) return w;
    w.ns.emplace(std::move(*ns));
    const std::string serverIP = rig::NetnsPair::kServerIP;
    auto check = rig::CheckServer::Start({.host = rig::NetnsPair::kSiteIP,
                                          .netns = w.ns->server(),
                                          .tls = rig::CertPair{pki.server_cert, pki.server_key}});
    EXPECT_TRUE(check.ok()) << check.error().text();
    if (!check.ok()) return w;
    w.check = std::move(*check);
    const std::string password = "pw-" + rig::RandomHex(12);
    std::vector<rig::Listener> listeners{{.protocol = rig::Listener::Protocol::kTrojan,
                                          .secret = password,
                                          .tls = rig::CertPair{pki.server_cert, pki.server_key}}};
    auto server = rig::StartCoreServer(
        listeners, {.dir = root() / "rig", .listen = serverIP, .netns = w.ns->server()});
    EXPECT_TRUE(server.ok()) << server.error().text();
    if (!server.ok()) return w;
    w.server = std::move(*server);
    const std::string link = "trojan://" + password + "@" + serverIP + ":" +
                             std::to_string(listeners[0].port) + "?sni=localhost#tun";
    w.id = NodeID(link);
    EXPECT_TRUE(
        rig::RunInNetns(w.ns->server(), [&] { w.panel = StartPanel({link}, serverIP); }).ok());
    EXPECT_TRUE(w.panel);
    EXPECT_TRUE(w.server->WaitReady(Deadline(10)).ok()) << w.server->Output();
    if (!w.panel) return w;
    w.env = {
        {"ZANTRIVOLA_API_BASE_URL", w.panel->base_url()},
        {"ZANTRIVOLA_CONNECTIVITY_URL", w.check->Url("/generate_204")},
        {"ZANTRIVOLA_CA_FILE", pki.ca_cert.string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root() / "no-bus").string()},
    };
    return w;
  }

  // One `zantrivola-cli batch` in the client namespace; one answer per call.
  std::vector<json> Batch(const NamespacedWorld& w, const std::vector<json>& calls) {
    std::string input;
    for (const json& c : calls) input += c.dump() + "\n";
    CliOutcome got = RunChild({"ip", "netns", "exec", w.ns->client(), ZANTRIVOLA_CLI_BIN, "batch"},
                              w.env, input);
    EXPECT_EQ(got.exit_code, 0) << got.err;
    std::vector<json> answers;
    for (const std::string& line : Lines(got.out)) answers.push_back(json::parse(line));
    EXPECT_EQ(answers.size(), calls.size()) << got.out << got.err;
    answers.resize(calls.size());
    return answers;
  }

  testing::TestPKI pki;
};

TEST_F(EndToEnd, LocalProxyCarriesTheTestThroughTrojan) {
  std::string link;
  auto server = StartTrojan("洛杉矶 01", link);
  ASSERT_TRUE(server);
  auto check = rig::CheckServer::Start({.tls = rig::CertPair{pki.server_cert, pki.server_key}});
  ASSERT_TRUE(check.ok());
  auto panel = StartPanel({link});
  ASSERT_TRUE(panel);
  ASSERT_TRUE(server->WaitReady(Deadline(10)).ok()) << server->Output();

  app::Options o;
  o.deployment.api_base_url = panel->base_url();
  o.deployment.connectivity_url = (*check)->Url("/generate_204");
  o.deployment.ca_file = pki.ca_cert.string();
  o.secrets = std::shared_ptr<auth::SecretStore>();
  auto a = app::NewApp(o);
  EXPECT_EQ(a->runner().CorePath(), (config_home() / "zantrivola" / "core" / "sing-box").string());

  auto call = [&](const std::string& op, std::vector<std::string> args = {}) {
    auto r = a->Call(op, args);
    EXPECT_TRUE(r.ok()) << op << ": " << r.error().text();
    return r.ok() ? json::parse(*r) : json();
  };
  EXPECT_EQ(call("Login", {kEmail, kPassword})["loggedIn"], true);
  auto snap = call("GetHomeSnapshot");
  ASSERT_EQ(snap["subscribe"]["nodes"].size(), 1u);
  const std::string id = snap["subscribe"]["nodes"][0]["id"];
  EXPECT_EQ(id, NodeID(link));

  auto started = call("StartLocalProxy", {id});
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["node"]["name"], "洛杉矶 01");
  const size_t before = (*check)->Requests().size();
  auto tested = call("TestLocalProxy");
  EXPECT_EQ(tested["success"], true) << tested.dump() << "\n" << server->Output();
  EXPECT_EQ(tested["statusCode"], 204);
  EXPECT_EQ(tested["message"], "本地代理测试成功");
  EXPECT_GT((*check)->Requests().size(), before) << "the test reached the site through the proxy";

  // The proxy gone, the same test fails: the success above was the tunnel's.
  server->Stop();
  EXPECT_EQ(call("TestLocalProxy")["success"], false);

  auto stopped = call("StopLocalProxy");
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(call("ConnectionStatus")["state"], "disconnected");
}

// Processes whose command line starts with `program`.
std::vector<int> ProcessesOf(const std::string& program) {
  return testing::FindProcesses([&](const std::filesystem::path& proc) {
    const std::string cmd = testing::ProcFile(proc / "cmdline");
    return cmd.compare(0, cmd.find('\0'), program) == 0;
  });
}

// `local-proxy` holds the core in the foreground: a stop signal stops it the orderly way (exit
// 0, no core left); a core that ends by itself ends the command with status 1 and says so.
TEST_F(EndToEnd, ForegroundLocalProxyEndsOnStopSignalsAndWithItsCore) {
  std::string link;
  auto server = StartTrojan("大阪", link);
  ASSERT_TRUE(server);
  auto panel = StartPanel({link});
  ASSERT_TRUE(panel);
  const std::map<std::string, std::string> env = {
      {"ZANTRIVOLA_API_BASE_URL", panel->base_url()},
      {"ZANTRIVOLA_CA_FILE", pki.ca_cert.string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root() / "no-bus").string()},
  };
  ASSERT_EQ(RunChild({ZANTRIVOLA_CLI_BIN, "call", "Login", kEmail, kPassword}, env, "").exit_code,
            0);
  const std::string core = (config_home() / "zantrivola" / "core" / "sing-box").string();

  struct Row {
    const char* name;
    int signal;  // sent to the command; 0: the core is killed instead
    int exit;
    const char* says;
  };
  const Row rows[] = {
      {"SIGTERM", SIGTERM, 0, ""},
      {"SIGINT", SIGINT, 0, ""},
      // The core ends by itself: it is started again and the command stays; a stop ends it.
      {"core killed", 0, 0, "zantrivola reconnected"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto cli = rig::Process::Start({.argv = {ZANTRIVOLA_CLI_BIN, "local-proxy", NodeID(link)},
                                    .env = env,
                                    .output = root() / (std::string("cli-") + r.name + ".log")});
    ASSERT_TRUE(cli.ok()) << cli.error().text();
    ASSERT_TRUE(testing::Eventually(
        [&] { return cli->Output().find("\"running\":true") != std::string::npos; },
        std::chrono::seconds(20)))
        << cli->Output();
    const std::vector<int> cores = ProcessesOf(core);
    ASSERT_EQ(cores.size(), 1u);
    if (r.signal != 0) {
      kill(cli->pid(), r.signal);
    } else {
      kill(cores[0], SIGKILL);
      ASSERT_TRUE(
          testing::Eventually([&] { return cli->Output().find(r.says) != std::string::npos; },
                              std::chrono::seconds(20)))
          << cli->Output();
      const std::vector<int> again = ProcessesOf(core);
      ASSERT_EQ(again.size(), 1u);
      EXPECT_NE(again[0], cores[0]);
      kill(cli->pid(), SIGTERM);
    }
    EXPECT_EQ(cli->Wait(Deadline(20)), r.exit) << cli->Output();
    EXPECT_NE(cli->Output().find(r.says), std::string::npos) << cli->Output();
    EXPECT_TRUE(ProcessesOf(core).empty()) << "no core is left behind";
  }
}

// Every bound operation through `zantrivola-cli call`, signed in, with no core installed.
TEST_F(EndToEnd, CliCallAnswersEveryOperation) {
  std::filesystem::remove(config_home() / "zantrivola" / "core" / "sing-box");
  const std::string link = "trojan://secret@127.0.0.1:9443?sni=localhost#东京";
  const std::string id = NodeID(link);
  auto panel = StartPanel({link});
  ASSERT_TRUE(panel);
  const std::map<std::string, std::string> env = {
      {"ZANTRIVOLA_API_BASE_URL", panel->base_url()},
      {"ZANTRIVOLA_CONNECTIVITY_URL", "https://127.0.0.1:9/generate_204"},
      {"ZANTRIVOLA_CA_FILE", pki.ca_cert.string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root() / "no-bus").string()},
  };
  const std::string core(app::kMsgCoreMissing);
  const std::string notReady(app::kMsgWindowNotReady);
  struct Row {
    std::string op;
    std::vector<std::string> args;
    int exit;
    std::string expect;  // exit 0: a text the JSON output contains; else the exact stderr line
  };
  const std::vector<Row> rows = {
      {"Ping", {}, 0, "\"zantrivola VPN backend ready\""},
      {"AppInfo", {}, 0, "\"packageName\":\"zantrivola-linux-beta-v0.1.0\""},
      {"Login", {kEmail, kPassword}, 0, "\"loggedIn\":true"},
      {"CurrentSession", {}, 0, "\"email\":\"rider@example.com\""},
      {"GetHomeSnapshot", {}, 0, "\"name\":\"东京\""},
      {"GetStorePlans", {}, 0, "\"name\":\"标准\""},
      {"GetProxyMode", {}, 0, "\"global\""},
      {"SetProxyMode", {"rule"}, 0, "\"rule\""},
      {"SetProxyMode", {"none"}, 1, "代理模式无效，请选择全局模式或规则模式"},
      {"GenerateSingBoxDraft", {id}, 0, "\"proxyMode\":\"global\""},
      {"StartLocalProxy", {id}, 1, core},
      {"StopLocalProxy", {}, 0, "\"running\":false"},
      {"LocalProxyStatus", {}, 0, "\"mixedAddress\":\"127.0.0.1:2080\""},
      {"TestLocalProxy", {}, 0, "本地代理尚未启动"},
      {"OpenProxyTestBrowser", {}, 1, "请先启动本地代理"},
      {"IsRunAsAdmin", {}, 0, geteuid() == 0 ? "true" : "false"},
      {"TunEnvironmentStatus", {}, 0, "\"coreInstalled\":false"},
      {"StartTunProxy", {id}, 1, geteuid() == 0 ? core : std::string(app::kMsgNeedAdmin)},
      {"StopTunProxy", {}, 0, "\"tunEnabled\":false"},
      {"TunProxyStatus", {}, 0, "\"checkPassed\":false"},
      {"ConnectionStatus", {}, 0, "\"state\":\"disconnected\""},
      {"RuntimeStatus", {""}, 0, "\"unchanged\":false"},
      {"Connect", {id}, 1, geteuid() == 0 ? core : std::string(app::kMsgNeedAdmin)},
      {"Connect", {"  "}, 1, "请选择一个节点。"},
      {"Disconnect", {}, 0, "\"message\":\"未连接\""},
      {"TestTunConnectivity", {}, 0, "TUN 尚未启动"},
      {"RecoverNetwork", {}, 0, "\"success\":true"},
      {"HideToTray", {}, 1, notReady},
      {"ShowMainWindow", {}, 1, notReady},
      {"TrayDisconnect", {}, 0, "null"},
      {"TrayQuit", {}, 1, notReady},
      {"GetStartupSettings", {}, 0, "\"launchAtLogin\":false"},
      {"SetLaunchAtLogin", {"false"}, 0, "\"launchAtLogin\":false"},
      {"SetLaunchAtLogin", {"yes"}, 1, "switch value must be \"true\" or \"false\""},
      {"SetConnectAtStart", {"true"}, 0, "\"connectAtStart\":true"},
      {"GetKillSwitch", {}, 0, "\"enabled\":false,\"blocking\":false"},
      {"SetKillSwitch", {"true"}, 0, "\"message\":\"断网保护已开启，连接后生效\""},
      {"SetKillSwitch", {"on"}, 1, "switch value must be \"true\" or \"false\""},
      {"NodeLatencies", {}, 0, "\"running\":false,\"results\":[]"},
      {"TestNodeLatencies", {"ffffffffffffffff"}, 1, "未找到选中的节点，请刷新订阅后重试"},
      {"Logout", {}, 0, "null"},
      {"CurrentSession", {}, 0, "\"loggedIn\":false"},
      {"Ping", {"extra"}, 2, ""},
      {"NoSuchOperation", {}, 2, ""},
  };
  std::set<std::string> covered;
  for (const Row& r : rows) {
    std::vector<std::string> argv = {ZANTRIVOLA_CLI_BIN, "call", r.op};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    CliOutcome got = RunChild(argv, env, "");
    SCOPED_TRACE(r.op + "\nstdout: " + got.out + "\nstderr: " + got.err);
    EXPECT_EQ(got.exit_code, r.exit);
    if (r.exit == 0) {
      ASSERT_FALSE(got.out.empty());
      EXPECT_EQ(got.out.back(), '\n');
      EXPECT_TRUE(json::accept(got.out)) << "not JSON";
      EXPECT_NE(got.out.find(r.expect), std::string::npos);
      EXPECT_EQ(got.out.find(kToken), std::string::npos);
      covered.insert(r.op);
    } else if (r.exit == 1) {
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err, r.expect + "\n");
      covered.insert(r.op);
    } else {
      EXPECT_NE(got.err.find("usage"), std::string::npos);
    }
  }
  for (const app::Operation& op : app::OperationTable())
    EXPECT_TRUE(covered.count(std::string(op.name))) << op.name;
}

// The one-click connection for real: the CLI's batch runs inside the client namespace, where
// the core takes over the namespace's traffic; the proxy and the check site live in "server".
TEST_F(EndToEnd, ConnectInTunModeInsideNamespaces) {
  if (std::string why = rig::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  NamespacedWorld w = StartNamespacedWorld();
  if (!w.panel) return;
  auto& check = w.check;
  const std::string& id = w.id;
  auto batch = [&](const std::vector<json>& calls) { return Batch(w, calls); };
  const size_t seenBefore = check->Requests().size();

  auto a = batch({{"Login", kEmail, kPassword},
                  {"Connect", id},
                  {"ConnectionStatus"},
                  {"TestTunConnectivity"},
                  {"Disconnect"},
                  {"ConnectionStatus"}});
  EXPECT_EQ(a[0]["ok"], true);
  const json& connected = a[1]["result"];
  ASSERT_EQ(a[1]["ok"], true) << a[1].dump();
  EXPECT_EQ(connected["state"], "connected_tun");
  EXPECT_EQ(connected["message"], "已连接，系统网络已接管");
  EXPECT_EQ(connected["checkPassed"], true);
  EXPECT_EQ(connected["test"]["success"], true);
  EXPECT_EQ(connected["test"]["statusCode"], 204);
  EXPECT_FALSE(a[2]["result"].contains("test"));
  EXPECT_EQ(a[2]["result"]["state"], "connected_tun");
  EXPECT_EQ(a[3]["result"]["success"], true);
  EXPECT_EQ(a[4]["result"]["state"], "disconnected");
  EXPECT_EQ(a[4]["result"]["message"], "未连接");
  EXPECT_EQ(a[5]["result"]["state"], "disconnected");

  // The site saw the tests come from the proxy's side, not from the client: the tunnel carried
  // them.
  auto seen = check->Requests();
  ASSERT_GE(seen.size(), seenBefore + 2);
  for (size_t i = seenBefore; i < seen.size(); ++i)
    EXPECT_NE(seen[i].remote, rig::NetnsPair::kClientIP);

  // A site that fails the test: the start is undone and the fixed sentence returned.
  check->SetAnswer("/generate_204", 500);
  auto b = batch({{"Connect", id}, {"ConnectionStatus"}, {"TunProxyStatus"}});
  EXPECT_EQ(b[0], json({{"ok", false}, {"error", "连接测试失败，请切换线路重试。"}}));
  EXPECT_EQ(b[1]["result"]["state"], "disconnected");
  EXPECT_EQ(b[2]["result"]["running"], false);
  // Nothing of ours runs any more, in any namespace.
  EXPECT_EQ(rig::RunCommand({"pgrep", "-f", (config_home() / "zantrivola" / "runtime").string()},
                            root() / "rig", Deadline(5))
                ->exit_code,
            1);
}

// Two launchers on one data folder: `zantrivola-cli connect` holds a TUN connection in the
// client namespace; another program's Connect there (the window's) answers one sentence, and
// neither that nor its Disconnect or 恢复网络 touches the running core or its routing rules.
TEST_F(EndToEnd, SecondLauncherLeavesTheCommandLinesConnectionAlone) {
  if (std::string why = rig::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  NamespacedWorld w = StartNamespacedWorld();
  if (!w.panel) return;
  ASSERT_EQ(Batch(w, {{"Login", kEmail, kPassword}})[0]["ok"], true);
  auto cli = rig::Process::Start({.argv = {ZANTRIVOLA_CLI_BIN, "connect", w.id},
                                  .env = w.env,
                                  .output = root() / "cli-connect.log",
                                  .netns = w.ns->client()});
  ASSERT_TRUE(cli.ok()) << cli.error().text();
  ASSERT_TRUE(testing::Eventually(
      [&] { return cli->Output().find("\"connected_tun\"") != std::string::npos; },
      std::chrono::seconds(30)))
      << cli->Output();
  const std::string core = (config_home() / "zantrivola" / "core" / "sing-box").string();
  const std::vector<int> cores = ProcessesOf(core);
  ASSERT_EQ(cores.size(), 1u);
  auto rules = [&] {
    std::string out;
    for (const char* family : {"-4", "-6"}) {
      auto r = rig::RunCommand({"ip", "-n", w.ns->client(), family, "rule"}, root() / "rig",
                               Deadline(5));
      out += r.ok() ? r->output : "(failed)";
    }
    return out;
  };
  const std::string tunnel = rules();
  ASSERT_NE(tunnel.find("lookup 2022"), std::string::npos) << tunnel;

  auto b = Batch(w, {{"Connect", w.id}, {"Disconnect"}, {"RecoverNetwork"}});
  EXPECT_EQ(b[0], json({{"ok", false}, {"error", "另一个 zantrivola 连接正在运行，请先断开它。"}}));
  EXPECT_EQ(b[1]["ok"], true) << b[1].dump();
  EXPECT_EQ(b[2]["result"]["success"], true) << b[2].dump();
  EXPECT_EQ(ProcessesOf(core), cores);
  EXPECT_EQ(rules(), tunnel);
  EXPECT_TRUE(cli->Running()) << cli->Output();
  // The command line's tunnel still carries a plain request: the site sees the proxy's side.
  const std::string token = rig::RandomHex(16);
  ASSERT_TRUE(rig::RunInNetns(w.ns->client(), [&] {
                rig::HttpGet(w.check->Url("/generate_204?token=" + token), rig::Via::Direct(),
                             Deadline(8), pki.ca_cert.string());
              }).ok());
  ASSERT_TRUE(w.check->Find(token).has_value()) << cli->Output();
  EXPECT_NE(w.check->Find(token)->remote, rig::NetnsPair::kClientIP);

  ::kill(cli->pid(), SIGTERM);
  EXPECT_EQ(cli->Wait(Deadline(20)), 0) << cli->Output();
  EXPECT_TRUE(ProcessesOf(core).empty()) << "no core is left behind";
}

// --- a connection that heals itself: `zantrivola-cli connect` in the client namespace ---

class HealingEndToEnd : public EndToEnd {
 protected:
  // Starts `zantrivola-cli connect` in the client namespace and waits for its connection.
  void Connect(NamespacedWorld& w, std::map<std::string, std::string> env = {}) {
    for (const auto& [k, v] : w.env) env.emplace(k, v);
    CliOutcome login = RunChild({"ip", "netns", "exec", w.ns->client(), ZANTRIVOLA_CLI_BIN, "call",
                                 "Login", kEmail, kPassword},
                                env, "");
    ASSERT_EQ(login.exit_code, 0) << login.err;
    rulesBefore = Rules(w);
    auto cli = rig::Process::Start(
        {.argv = {"ip", "netns", "exec", w.ns->client(), ZANTRIVOLA_CLI_BIN, "connect", w.id},
         .env = env,
         .output = root() / "cli.log"});
    ASSERT_TRUE(cli.ok()) << cli.error().text();
    cli_.emplace(std::move(*cli));
    ASSERT_TRUE(WaitLog("\"connected_tun\"", 1, 60)) << cli_->Output();
  }

  // Waits until the CLI's output holds `needle` at least `times` times.
  bool WaitLog(const std::string& needle, int times, int seconds = 30) {
    return rig::WaitUntil(Deadline(seconds), needle, [&] { return Count(needle) >= times; }).ok();
  }
  int Count(const std::string& needle) {
    const std::string out = cli_->Output();
    int n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }

  // Cores of ours that run, in any namespace.
  int Cores() {
    auto r = rig::RunCommand({"pgrep", "-f", runtime().string()}, root() / "rig", Deadline(5));
    return r.ok() ? static_cast<int>(Lines(r->output).size()) : -1;
  }
  // Kills the core as a crash would.
  void KillCore() {
    ASSERT_EQ(
        rig::RunCommand({"pkill", "-KILL", "-f", runtime().string()}, root() / "rig", Deadline(5))
            ->exit_code,
        0);
  }
  std::filesystem::path runtime() { return config_home() / "zantrivola" / "runtime"; }

  // The client namespace's policy rules.
  std::string Rules(NamespacedWorld& w) {
    std::string out;
    for (const char* family : {"-4", "-6"}) {
      auto r = rig::RunCommand({"ip", family, "-n", w.ns->client(), "rule"}, root() / "rig",
                               Deadline(5));
      out += r.ok() ? r->output : r.error().text();
    }
    return out;
  }

  // A plain request from the client namespace; the site tells who really connected.
  std::optional<std::string> ThroughTunnel(NamespacedWorld& w,
                                           std::chrono::milliseconds limit = 3000ms) {
    const std::string token = rig::RandomHex(16);
    rig::HttpAnswer answer;
    (void)rig::RunInNetns(w.ns->client(), [&] {
      answer = rig::HttpGet(w.check->Url("/generate_204?token=" + token), rig::Via::Direct(),
                            base::Context::Background().WithTimeout(limit), pki.ca_cert.string());
    });
    if (answer.status != 204) return std::nullopt;
    auto seen = w.check->Find(token);
    return seen ? std::optional<std::string>(seen->remote) : std::nullopt;
  }
  // Waits until a request through the tunnel arrives from the proxy's side.
  bool TunnelAnswers(NamespacedWorld& w, int seconds, std::chrono::milliseconds each = 3000ms) {
    return rig::WaitUntil(Deadline(seconds), "the tunnel answers",
                          [&] {
                            auto remote = ThroughTunnel(w, each);
                            return remote && *remote != rig::NetnsPair::kClientIP;
                          })
        .ok();
  }
  // The time from `from` until the tunnel answers again (short tries, so the figure is close).
  double MsUntilTunnelAnswers(NamespacedWorld& w, std::chrono::steady_clock::time_point from) {
    if (!TunnelAnswers(w, 30, 250ms)) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from)
        .count();
  }
  // Voluntary context switches of each thread of the CLI, by thread id.
  std::map<std::string, long> Wakeups() {
    std::map<std::string, long> out;
    const auto dir = std::filesystem::path("/proc") / std::to_string(cli_->pid()) / "task";
    for (const auto& t : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(t.path() / "status");
      std::string line;
      while (std::getline(in, line)) {
        if (line.starts_with("voluntary_ctxt_switches:")) {
          out[t.path().filename().string()] = std::stol(line.substr(line.find(':') + 1));
        }
      }
    }
    return out;
  }
  // Starts the private system bus on a path socket (reachable from the client namespace).
  std::string StartSystemBus() {
    const std::string busPath = (root() / "system_bus").string();
    auto bus = rig::Process::Start({.argv = {"dbus-daemon", "--session", "--nofork", "--nosyslog",
                                             "--address=unix:path=" + busPath},
                                    .output = root() / "bus.log"});
    EXPECT_TRUE(bus.ok()) << bus.error().text();
    if (!bus.ok()) return "";
    bus_.emplace(std::move(*bus));
    EXPECT_TRUE(rig::WaitUntil(Deadline(10), "the bus", [&] {
                  return std::filesystem::exists(busPath);
                }).ok());
    return "unix:path=" + busPath;
  }
  // The stand-in logind says the machine goes to sleep ("true") or is back ("false").
  void Emit(const std::string& address, const char* sleeping) {
#ifdef ZANTRIVOLA_STAND_IN_LOGIND
    auto r = rig::RunCommand({ZANTRIVOLA_STAND_IN_LOGIND, address, sleeping}, root() / "rig",
                             Deadline(10));
    ASSERT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->output : r.error().text());
#else
    FAIL() << "no stand-in logind in this build: " << address << sleeping;
#endif
  }
  // Sets the client namespace's tunnel interface down, as a resume that loses the adapter.
  void BreakTunnelInterface(NamespacedWorld& w) {
    auto links = rig::RunCommand({"ip", "-n", w.ns->client(), "-o", "link", "show"}, root() / "rig",
                                 Deadline(5));
    ASSERT_TRUE(links.ok());
    std::string tun;
    for (const std::string& line : Lines(links->output)) {
      auto at = line.find(": tun");
      if (at != std::string::npos) tun = line.substr(at + 2, line.find(':', at + 2) - at - 2);
    }
    ASSERT_FALSE(tun.empty()) << links->output;
    ASSERT_EQ(rig::RunCommand({"ip", "-n", w.ns->client(), "link", "set", tun, "down"},
                              root() / "rig", Deadline(5))
                  ->exit_code,
              0);
  }

  std::optional<rig::Process> bus_;
  std::optional<rig::Process> cli_;
  std::string rulesBefore;
};

TEST_F(HealingEndToEnd, KilledCoreComesBackAndSixKillsGiveUp) {
  if (std::string why = rig::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  NamespacedWorld w = StartNamespacedWorld();
  if (!w.panel) return;
  Connect(w);
  ASSERT_TRUE(TunnelAnswers(w, 10));

  // One kill: a new core, one log line each way, and the tunnel carries requests again.
  const size_t seenBefore = w.check->Requests().size();
  KillCore();
  ASSERT_TRUE(WaitLog("zantrivola reconnected", 1)) << cli_->Output();
  EXPECT_EQ(Count("zantrivola reconnecting (attempt 1)"), 1) << cli_->Output();
  EXPECT_EQ(Cores(), 1);
  // The restart's own test went through the tunnel: the site saw the proxy's side.
  auto seen = w.check->Requests();
  ASSERT_GT(seen.size(), seenBefore);
  EXPECT_NE(seen[seenBefore].remote, rig::NetnsPair::kClientIP);
  EXPECT_TRUE(TunnelAnswers(w, 10));

  // Five more kills within the minute: five restarts in a row that died, so it gives up.
  for (int kill = 2; kill <= 6; ++kill) {
    SCOPED_TRACE(kill);
    if (kill > 2) {
      ASSERT_TRUE(WaitLog("zantrivola reconnected", kill - 1)) << cli_->Output();
    }
    KillCore();
  }
  ASSERT_TRUE(cli_->Wait(Deadline(60)).has_value()) << cli_->Output();
  EXPECT_EQ(cli_->ExitCode(), 1) << cli_->Output();
  EXPECT_NE(cli_->Output().find("重新连接 5 次均未成功"), std::string::npos) << cli_->Output();
  EXPECT_EQ(Count("zantrivola reconnected"), 5);
  EXPECT_EQ(Cores(), 0);
  EXPECT_EQ(Rules(w), rulesBefore) << "the network is given back";
}

TEST_F(HealingEndToEnd, ResumeProbesAndRestartsOnlyABrokenTunnel) {
  if (std::string why = rig::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
#ifndef ZANTRIVOLA_STAND_IN_LOGIND
  GTEST_SKIP() << "no stand-in logind in this build";
#else
  if (rig::FindProgram("dbus-daemon").empty()) GTEST_SKIP() << "no dbus-daemon";
  NamespacedWorld w = StartNamespacedWorld();
  if (!w.panel) return;
  const std::string address = StartSystemBus();
  ASSERT_FALSE(address.empty());
  auto emit = [&](const char* sleeping) { Emit(address, sleeping); };
  Connect(w, {{"DBUS_SYSTEM_BUS_ADDRESS", address}});
  ASSERT_TRUE(TunnelAnswers(w, 10));

  // Healthy through the "sleep": one probe through the tunnel after the settle, no restart.
  size_t before = w.check->Requests().size();
  emit("true");
  emit("false");
  ASSERT_TRUE(rig::WaitUntil(Deadline(15), "the probe", [&] {
                return w.check->Requests().size() > before;
              }).ok());
  auto seen = w.check->Requests();
  EXPECT_EQ(seen.size(), before + 1);
  EXPECT_NE(seen[before].remote, rig::NetnsPair::kClientIP);
  EXPECT_EQ(Count("zantrivola reconnecting"), 0) << cli_->Output();

  // The tunnel's interface does not survive the sleep: the probe fails and the core is
  // started again, with a working tunnel.
  emit("true");
  BreakTunnelInterface(w);
  emit("false");
  ASSERT_TRUE(WaitLog("zantrivola reconnected", 1)) << cli_->Output();
  EXPECT_TRUE(TunnelAnswers(w, 10));

  // The default route goes and comes back: the tunnel answers again.
  ASSERT_EQ(rig::RunCommand({"ip", "-n", w.ns->client(), "route", "del", "default"}, root() / "rig",
                            Deadline(5))
                ->exit_code,
            0);
  ASSERT_EQ(rig::RunCommand({"ip", "-n", w.ns->client(), "route", "add", "default", "via",
                             rig::NetnsPair::kServerIP},
                            root() / "rig", Deadline(5))
                ->exit_code,
            0);
  EXPECT_TRUE(TunnelAnswers(w, 15)) << cli_->Output();

  ::kill(cli_->pid(), SIGTERM);
  EXPECT_EQ(cli_->Wait(Deadline(20)), 0) << cli_->Output();
  EXPECT_EQ(Cores(), 0);
  EXPECT_EQ(Rules(w), rulesBefore);
#endif
}

// Not part of the suite: the healing figures, printed. Run with
//   integration_test --gtest_also_run_disabled_tests --gtest_filter='*HealingFigures*'
TEST_F(HealingEndToEnd, DISABLED_HealingFigures) {
  if (std::string why = rig::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  NamespacedWorld w = StartNamespacedWorld();
  if (!w.panel) return;
  const std::string address = StartSystemBus();
  ASSERT_FALSE(address.empty());
  Connect(w, {{"DBUS_SYSTEM_BUS_ADDRESS", address}});
  ASSERT_TRUE(TunnelAnswers(w, 10));

  // Idle: what each thread of the connected program wakes for in 30 s with nothing happening.
  const auto idleBefore = Wakeups();
  std::this_thread::sleep_for(30s);
  const auto idleAfter = Wakeups();
  long total = 0;
  std::string perThread;
  for (const auto& [tid, n] : idleAfter) {
    const long d = n - (idleBefore.count(tid) ? idleBefore.at(tid) : 0);
    total += d;
    if (d != 0) perThread += " " + tid + ":" + std::to_string(d);
  }
  std::printf("idle 30 s connected: %ld voluntary wake-ups in %zu threads (nonzero:%s)\n", total,
              idleAfter.size(), perThread.c_str());

  // A killed core: from the kill until the tunnel answers again.
  auto t0 = std::chrono::steady_clock::now();
  KillCore();
  std::printf("kill -9 of the TUN core -> the tunnel answers: %.0f ms\n",
              MsUntilTunnelAnswers(w, t0));
  ASSERT_TRUE(WaitLog("zantrivola reconnected", 1));

  // A resume with a dead tunnel: from the resume signal until it answers (settle 3 s).
  Emit(address, "true");
  BreakTunnelInterface(w);
  t0 = std::chrono::steady_clock::now();
  Emit(address, "false");
  std::printf("resume with a dead tunnel -> the tunnel answers: %.0f ms (settle 3000 ms)\n",
              MsUntilTunnelAnswers(w, t0));

  // A resume with a healthy tunnel: probes and restarts.
  ASSERT_TRUE(WaitLog("zantrivola reconnected", 2));
  const size_t before = w.check->Requests().size();
  const int restartsBefore = Count("zantrivola reconnecting");
  Emit(address, "true");
  Emit(address, "false");
  std::this_thread::sleep_for(6s);
  std::printf("resume with a healthy tunnel: %zu probe(s), %d restart(s)\n",
              w.check->Requests().size() - before,
              Count("zantrivola reconnecting") - restartsBefore);
  ::kill(cli_->pid(), SIGTERM);
  EXPECT_EQ(cli_->Wait(Deadline(20)), 0) << cli_->Output();
}

#ifdef ZANTRIVOLA_APP_BIN
// Started as the login entry says, with connect-at-start on: the program connects to the node
// of the last good connection without a window, and the desktop's notification service hears
// it; when the core then ends by itself, that too.
TEST_F(EndToEnd, StartedAtLoginConnectsInsideNamespacesAndTellsTheUser) {
  if (std::string why = rig::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  NamespacedWorld w = StartNamespacedWorld();
  if (!w.panel) return;
  auto a = Batch(w, {{"Login", kEmail, kPassword},
                     {"Connect", w.id},
                     {"Disconnect"},
                     {"SetConnectAtStart", "true"}});
  ASSERT_EQ(a[1]["ok"], true) << a[1].dump();
  ASSERT_EQ(a[3]["result"]["connectAtStart"], true) << a[3].dump();

  testing::Xvfb display;
  testing::SessionBus bus;
  testing::TestNotificationServer notifications(bus.address());
  for (const auto& [name, value] : w.env) {
    if (name != "DBUS_SESSION_BUS_ADDRESS") setenv(name.c_str(), value.c_str(), 1);
  }
  const size_t seenBefore = w.check->Requests().size();
  testing::ChildProcess app(
      {"ip", "netns", "exec", w.ns->client(), ZANTRIVOLA_APP_BIN, "--hidden"});

  ASSERT_TRUE(notifications.WaitForBodies(1, std::chrono::seconds(60)));
  EXPECT_EQ(notifications.bodies()[0], app::kMsgConnected);
  // The connection's test went through the tunnel: the site saw the proxy's side, not the client.
  auto seen = w.check->Requests();
  ASSERT_GT(seen.size(), seenBefore);
  for (size_t i = seenBefore; i < seen.size(); ++i)
    EXPECT_NE(seen[i].remote, rig::NetnsPair::kClientIP);

  // The core ends by itself while the window is hidden: it is started again, and said so.
  const std::string runtime = (config_home() / "zantrivola" / "runtime").string();
  ASSERT_EQ(
      rig::RunCommand({"pkill", "-KILL", "-f", runtime}, root() / "rig", Deadline(5))->exit_code,
      0);
  ASSERT_TRUE(notifications.WaitForBodies(2));
  EXPECT_EQ(notifications.bodies()[1], app::kMsgReconnected);

  app.Kill(SIGTERM);
  EXPECT_EQ(app.Wait(std::chrono::seconds(20)), 0);
}
#endif

#ifdef ZANTRIVOLA_KILLSWITCH_BIN
// --- the kill switch, for real: the helper arms nftables in the client namespace ---

// The namespace's policy rules, routes of every table (both families) and nftables ruleset.
std::string NetworkState(const std::string& netns, const std::filesystem::path& scratch) {
  std::string out;
  const std::vector<std::vector<std::string>> views = {
      {"ip", "rule"},
      {"ip", "-6", "rule"},
      {"ip", "route", "show", "table", "all"},
      {"ip", "-6", "route", "show", "table", "all"},
      {"nft", "list", "ruleset"}};
  for (const auto& view : views) {
    std::vector<std::string> argv = {"ip", "netns", "exec", netns};
    argv.insert(argv.end(), view.begin(), view.end());
    auto r = rig::RunCommand(argv, scratch,
                             base::Context::Background().WithTimeout(std::chrono::seconds(10)));
    out += "$";
    for (const auto& a : view) out += " " + a;
    out += "\n" + (r.ok() ? r->output : r.error().text()) + "\n";
  }
  return out;
}

class KillSwitchEndToEnd : public EndToEnd {
 protected:
  // Counts, on the server's side of the link, every packet the client sends that is not the
  // tunnel (TCP to the Trojan port) or IPv6 link-local control (neighbour discovery, listener
  // reports).
  void StartCapture(const NamespacedWorld& w, int trojanPort) {
    const std::string panel =
        std::string(rig::NetnsPair::kServerIP) + " tcp dport " + std::to_string(w.panel->port());
    const std::string rules =
        "table inet zv_capture {\n"
        "  chain pre {\n"
        "    type filter hook prerouting priority -300; policy accept;\n"
        "    iifname \"lo\" accept\n"
        "    ip saddr " +
        std::string(rig::NetnsPair::kClientIP) + " tcp dport " + std::to_string(trojanPort) +
        " counter accept\n"
        // The panel, which the block lets through by design (a connect fetches the subscription).
        "    ip daddr " +
        panel +
        " accept\n"
        // Neighbour discovery and multicast listener reports: link-local control, no user data.
        "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, "
        "mld2-listener-report } accept\n"
        // Everything else leaked; one counter per kind, so a failure says what got out.
        "    meta l4proto tcp counter accept\n"
        "    meta l4proto udp counter accept\n"
        "    meta l4proto icmp counter accept\n"
        "    meta l4proto ipv6-icmp counter accept\n"
        "    counter\n"
        "  }\n"
        "}\n";
    testing::WriteFile(root() / "capture.nft", rules);
    auto r = rig::RunCommand(
        {"ip", "netns", "exec", w.ns->server(), "nft", "-f", (root() / "capture.nft").string()},
        root() / "rig", Deadline(10));
    ASSERT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->output : r.error().text());
  }
  // The capture's chain with its counters.
  std::string Capture(const NamespacedWorld& w) {
    auto r = rig::RunCommand({"ip", "netns", "exec", w.ns->server(), "nft", "list", "chain", "inet",
                              "zv_capture", "pre"},
                             root() / "rig", Deadline(10));
    return r.ok() ? r->output : r.error().text();
  }
  // Packets outside the tunnel so far: every counter but the tunnel's (the first).
  long Leaked(const NamespacedWorld& w) {
    const std::string chain = Capture(w);
    long sum = 0;
    bool first = true;
    for (size_t at = 0; (at = chain.find("counter packets ", at)) != std::string::npos;) {
      at += 16;
      if (!first) sum += std::stol(chain.substr(at));
      first = false;
    }
    return sum;
  }
  // One round of every kind of traffic from the client namespace.
  json Probe(const NamespacedWorld& w) {
    auto r =
        rig::RunCommand({"ip", "netns", "exec", w.ns->client(), "python3", ZANTRIVOLA_LEAK_PROBE,
                         rig::NetnsPair::kSiteIP, std::to_string(w.check->port()),
                         rig::NetnsPair::kServerIP6, "1.1.1.1"},
                        root() / "rig", Deadline(20));
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return json::object();
    const size_t brace = r->output.rfind('{');
    return brace == std::string::npos ? json::object()
                                      : json::parse(r->output.substr(brace), nullptr, false);
  }
  CliOutcome Call(const NamespacedWorld& w, const std::vector<std::string>& call) {
    std::vector<std::string> argv = {"ip",  "netns", "exec", w.ns->client(), ZANTRIVOLA_CLI_BIN,
                                     "call"};
    argv.insert(argv.end(), call.begin(), call.end());
    return RunChild(argv, w.env, "");
  }
  // `connect` in the foreground in the client namespace, once it says it is connected.
  std::optional<rig::Process> Connect(const NamespacedWorld& w, const std::string& log) {
    std::map<std::string, std::string> env = w.env;
    auto cli = rig::Process::Start({.argv = {ZANTRIVOLA_CLI_BIN, "connect", w.id},
                                    .env = env,
                                    .output = root() / log,
                                    .netns = w.ns->client()});
    EXPECT_TRUE(cli.ok()) << cli.error().text();
    if (!cli.ok()) return std::nullopt;
    const bool up = testing::Eventually(
        [&] { return cli->Output().find("\"state\":\"connected_tun\"") != std::string::npos; },
        std::chrono::seconds(40));
    EXPECT_TRUE(up) << cli->Output();
    if (!up) return std::nullopt;
    return std::move(*cli);
  }
  bool CoreRuns() { return !ProcessesOf(core()).empty(); }
  std::string core() { return (config_home() / "zantrivola" / "core" / "sing-box").string(); }
  bool Armed(const NamespacedWorld& w) {
    auto r = rig::RunCommand(
        {"ip", "netns", "exec", w.ns->client(), ZANTRIVOLA_KILLSWITCH_BIN, "status"},
        root() / "rig", Deadline(10));
    return r.ok() && r->output.find("disarmed") == std::string::npos &&
           r->output.find("armed") != std::string::npos;
  }
};

TEST_F(KillSwitchEndToEnd, NothingLeavesOutsideTheTunnelUntilTheUserLiftsTheBlock) {
  if (std::string why = rig::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  NamespacedWorld w = StartNamespacedWorld();
  if (!w.panel) return;
  w.env["ZANTRIVOLA_KILLSWITCH"] = ZANTRIVOLA_KILLSWITCH_BIN;
  ASSERT_EQ(Call(w, {"Login", kEmail, kPassword}).exit_code, 0);
  ASSERT_EQ(Call(w, {"SetKillSwitch", "true"}).exit_code, 0);
  // The Trojan port is the one in the node's link; the panel's address answers it.
  const json sub = json::parse(Call(w, {"GetHomeSnapshot"}).out);
  const int trojanPort = sub["subscribe"]["nodes"][0]["port"].get<int>();
  StartCapture(w, trojanPort);
  // The link-local address settles (its duplicate detection ends) before the snapshot, so the
  // comparisons below see our changes only.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto r = rig::RunCommand(
            {"ip", "netns", "exec", w.ns->client(), "ip", "-6", "addr", "show", "tentative"},
            root() / "rig", Deadline(5));
        return r.ok() && r->exit_code == 0 && r->output.empty();
      },
      std::chrono::seconds(10)));
  const std::string before = NetworkState(w.ns->client(), root() / "rig");

  // Without a connection everything leaves directly: the capture sees it.
  long leaked = Leaked(w);
  json direct = Probe(w);
  EXPECT_EQ(direct["tcp"], "ok") << direct.dump();
  EXPECT_GT(Leaked(w), leaked);

  // Connected: all traffic rides the tunnel.
  {
    auto cli = Connect(w, "cli-connect-1.log");
    ASSERT_TRUE(cli);
    ASSERT_TRUE(Armed(w));
    leaked = Leaked(w);
    json through = Probe(w);
    EXPECT_EQ(through["tcp"], "ok") << through.dump();
    EXPECT_EQ(Leaked(w), leaked) << "packets outside the tunnel while connected\n" << Capture(w);

    const auto killCore = [&] {
      ASSERT_EQ(rig::RunCommand(
                    {"pkill", "-KILL", "-f", (config_home() / "zantrivola" / "runtime").string()},
                    root() / "rig", Deadline(5))
                    ->exit_code,
                0);
    };
    // Probes every kind of traffic for 3 s; answers the last round and what leaked meanwhile.
    const auto probeFor3s = [&](json& last) {
      const long from = Leaked(w);
      const auto start = std::chrono::steady_clock::now();
      do {
        last = Probe(w);
      } while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3));
      return Leaked(w) - from;
    };

    // The core is killed and the connection heals: while it restarts nothing leaves beside it.
    killCore();
    json healing;
    const long duringRestart = probeFor3s(healing);
    std::printf(
        "kill switch: %ld packets outside the tunnel in the 3 s after kill -9 of the core "
        "(restarted)\n",
        duringRestart);
    EXPECT_EQ(duringRestart, 0) << Capture(w);
    EXPECT_TRUE(testing::Eventually(
        [&] { return cli->Output().find("zantrivola reconnected") != std::string::npos; },
        std::chrono::seconds(20)))
        << cli->Output();

    // The client is held so no restart replaces the next killed core: the block alone stands,
    // and for the next 3 s (and after) every kind of traffic is refused.
    ASSERT_EQ(::kill(cli->pid(), SIGSTOP), 0);
    killCore();
    json blocked;
    const long afterCoreKill = probeFor3s(blocked);
    std::printf(
        "kill switch: %ld packets outside the tunnel in the 3 s after kill -9 of the core\n",
        afterCoreKill);
    EXPECT_EQ(afterCoreKill, 0) << Capture(w);
    for (const char* kind : {"tcp", "dns_site", "dns_resolver", "udp", "icmp", "tcp6"})
      EXPECT_NE(blocked[kind], "ok") << kind << " got out: " << blocked.dump();
    ::kill(cli->pid(), SIGKILL);
    (void)cli->Wait(Deadline(20));
    EXPECT_TRUE(Armed(w));
  }
  // A new process finds the block standing and says so; RecoverNetwork lifts it and everything
  // is as it was before the connection.
  const json status = json::parse(Call(w, {"GetKillSwitch"}).out);
  EXPECT_EQ(status["blocking"], true) << status.dump();
  EXPECT_EQ(status["message"], app::kMsgKillSwitchBlocking);
  ASSERT_EQ(Call(w, {"RecoverNetwork"}).exit_code, 0);
  EXPECT_FALSE(Armed(w));
  EXPECT_EQ(NetworkState(w.ns->client(), root() / "rig"), before);

  // The client is killed (its guard ends the core): the block stays until Disconnect.
  {
    auto cli = Connect(w, "cli-connect-2.log");
    ASSERT_TRUE(cli);
    ::kill(cli->pid(), SIGKILL);
    ASSERT_TRUE(testing::Eventually([&] { return !CoreRuns(); }, std::chrono::seconds(10)));
    leaked = Leaked(w);
    json blocked = Probe(w);
    EXPECT_EQ(Leaked(w), leaked) << "after kill -9 of the client: " << blocked.dump();
    EXPECT_TRUE(Armed(w));
  }
  ASSERT_EQ(Call(w, {"Disconnect"}).exit_code, 0);
  EXPECT_FALSE(Armed(w));
  EXPECT_EQ(NetworkState(w.ns->client(), root() / "rig"), before);

  // Switching it off lifts a standing block at once; a clean stop leaves nothing behind.
  {
    auto cli = Connect(w, "cli-connect-3.log");
    ASSERT_TRUE(cli);
    ASSERT_TRUE(Armed(w));
    ASSERT_EQ(Call(w, {"SetKillSwitch", "false"}).exit_code, 0);
    EXPECT_FALSE(Armed(w));
    cli->Kill();  // the process group: the command and its core
    ASSERT_TRUE(testing::Eventually([&] { return !CoreRuns(); }, std::chrono::seconds(10)));
  }
  ASSERT_EQ(Call(w, {"RecoverNetwork"}).exit_code, 0);
  EXPECT_EQ(NetworkState(w.ns->client(), root() / "rig"), before);
  direct = Probe(w);
  EXPECT_EQ(direct["tcp"], "ok") << "the network is back: " << direct.dump();
}

// Not a check: the connect time with the switch off and on, medians of five, and their ratio.
// Run by hand: integration_test --gtest_also_run_disabled_tests --gtest_filter='*ConnectTime*'
TEST_F(KillSwitchEndToEnd, DISABLED_ConnectTimeWithTheSwitchOffAndOn) {
  if (std::string why = rig::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  NamespacedWorld w = StartNamespacedWorld();
  if (!w.panel) return;
  w.env["ZANTRIVOLA_KILLSWITCH"] = ZANTRIVOLA_KILLSWITCH_BIN;
  ASSERT_EQ(Call(w, {"Login", kEmail, kPassword}).exit_code, 0);
  auto median = [&](bool on) {
    EXPECT_EQ(Call(w, {"SetKillSwitch", on ? "true" : "false"}).exit_code, 0);
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      // From the command's start to its answer "connected" (the CLI's own start included).
      auto start = std::chrono::steady_clock::now();
      auto cli = Connect(w, "cli-measure-" + std::to_string(on) + "-" + std::to_string(i) + ".log");
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      EXPECT_TRUE(cli);
      if (cli) {
        ::kill(cli->pid(), SIGTERM);  // disconnects the orderly way
        EXPECT_EQ(cli->Wait(Deadline(20)), 0);
      }
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  const double off = median(false);
  const double on = median(true);
  std::printf("kill switch: connect %.0f ms off, %.0f ms on, ratio %.3f\n", off, on, on / off);
}
#endif

}  // namespace
}  // namespace zantrivola::integration
