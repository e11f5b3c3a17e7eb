// End to end with real parts only: the panel double over HTTPS with a test CA, the real proxy
// core found where the runner looks for it (the data folder's core/sing-box), a real Trojan
// server, a check site answering 204, and TUN for real inside network namespaces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <filesystem>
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
      {"core killed", 0, 1, "the proxy core ended by itself"},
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

  // The core ends by itself while the window is hidden.
  const std::string runtime = (config_home() / "zantrivola" / "runtime").string();
  ASSERT_EQ(
      rig::RunCommand({"pkill", "-KILL", "-f", runtime}, root() / "rig", Deadline(5))->exit_code,
      0);
  ASSERT_TRUE(notifications.WaitForBodies(2));
  EXPECT_EQ(notifications.bodies()[1], "未连接");

  app.Kill(SIGTERM);
  EXPECT_EQ(app.Wait(std::chrono::seconds(20)), 0);
}
#endif

}  // namespace
}  // namespace zantrivola::integration
