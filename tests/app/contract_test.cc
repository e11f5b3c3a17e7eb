// The contract between the back end and the page, written from the real operation table and
// the real ToJSON code into frontend/src/contract, where the page's tests check their copies
// against it. The test fails while the committed files differ from what this build writes;
// ZANTRIVOLA_UPDATE_CONTRACT=1 rewrites them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/user_messages.h"
#include "appmeta/deployment.h"
#include "base/json.h"
#include "runner/latency.h"
#include "runner/status.h"

namespace zantrivola::app {
namespace {

// What the page receives from an operation, named as the page's types name it.
template <class T>
struct Tag {};
constexpr std::string_view NameOf(Tag<void>) { return "null"; }
constexpr std::string_view NameOf(Tag<std::string>) { return "string"; }
constexpr std::string_view NameOf(Tag<bool>) { return "boolean"; }
constexpr std::string_view NameOf(Tag<appmeta::Info>) { return "Info"; }
constexpr std::string_view NameOf(Tag<auth::Session>) { return "Session"; }
constexpr std::string_view NameOf(Tag<HomeSnapshot>) { return "HomeSnapshot"; }
constexpr std::string_view NameOf(Tag<std::vector<plan::StorePlan>>) { return "StorePlan[]"; }
constexpr std::string_view NameOf(Tag<singbox::Draft>) { return "Draft"; }
constexpr std::string_view NameOf(Tag<runner::LocalProxyStatus>) { return "LocalProxyStatus"; }
constexpr std::string_view NameOf(Tag<runner::LocalProxyTestResult>) {
  return "LocalProxyTestResult";
}
constexpr std::string_view NameOf(Tag<runner::TunEnvironmentStatus>) {
  return "TunEnvironmentStatus";
}
constexpr std::string_view NameOf(Tag<runner::TunProxyStatus>) { return "TunProxyStatus"; }
constexpr std::string_view NameOf(Tag<runner::ConnectionStatus>) { return "ConnectionStatus"; }
constexpr std::string_view NameOf(Tag<runner::NetworkRecoveryResult>) {
  return "NetworkRecoveryResult";
}
constexpr std::string_view NameOf(Tag<StartupSettings>) { return "StartupSettings"; }
constexpr std::string_view NameOf(Tag<StatusSet>) { return "RuntimeStatus"; }
constexpr std::string_view NameOf(Tag<KillSwitchStatus>) { return "KillSwitchStatus"; }
constexpr std::string_view NameOf(Tag<std::vector<runner::NodeLatency>>) { return "NodeLatency[]"; }
constexpr std::string_view NameOf(Tag<runner::NodeLatencies>) { return "NodeLatencies"; }
// An operation's error travels apart from its record: the page sees the record's name.
template <class T>
constexpr std::string_view NameOf(Tag<base::Result<T>>) {
  return NameOf(Tag<T>{});
}
template <class T>
constexpr std::string_view NameOf(Tag<runner::Reported<T>>) {
  return NameOf(Tag<T>{});
}

// The result name of an App member, taken from its declared return type.
template <class R, class... Args>
constexpr std::string_view ResultOf(R (App::*)(Args...)) {
  return NameOf(Tag<R>{});
}

// Every bound operation's result, from the signatures of App's members.
const std::map<std::string_view, std::string_view>& Results() {
  static const std::map<std::string_view, std::string_view> results = {
      {"Ping", ResultOf(&App::Ping)},
      {"AppInfo", ResultOf(&App::AppInfo)},
      {"Login", ResultOf(&App::Login)},
      {"CurrentSession", ResultOf(&App::CurrentSession)},
      {"Logout", ResultOf(&App::Logout)},
      {"GetHomeSnapshot", ResultOf(&App::GetHomeSnapshot)},
      {"GetStorePlans", ResultOf(&App::GetStorePlans)},
      {"GetProxyMode", ResultOf(&App::GetProxyMode)},
      {"SetProxyMode", ResultOf(&App::SetProxyMode)},
      {"GenerateSingBoxDraft", ResultOf(&App::GenerateSingBoxDraft)},
      {"StartLocalProxy", ResultOf(&App::StartLocalProxy)},
      {"StopLocalProxy", ResultOf(&App::StopLocalProxy)},
      {"LocalProxyStatus", ResultOf(&App::LocalProxyStatus)},
      {"TestLocalProxy", ResultOf(&App::TestLocalProxy)},
      {"OpenProxyTestBrowser", ResultOf(&App::OpenProxyTestBrowser)},
      {"IsRunAsAdmin", ResultOf(&App::IsRunAsAdmin)},
      {"TunEnvironmentStatus", ResultOf(&App::TunEnvironmentStatus)},
      {"StartTunProxy", ResultOf(&App::StartTunProxy)},
      {"StopTunProxy", ResultOf(&App::StopTunProxy)},
      {"TunProxyStatus", ResultOf(&App::TunProxyStatus)},
      {"ConnectionStatus", ResultOf(&App::ConnectionStatus)},
      {"RuntimeStatus", ResultOf(&App::RuntimeStatus)},
      {"Connect", ResultOf(&App::Connect)},
      {"Disconnect", ResultOf(&App::Disconnect)},
      {"TestTunConnectivity", ResultOf(&App::TestTunConnectivity)},
      {"RecoverNetwork", ResultOf(&App::RecoverNetwork)},
      {"HideToTray", ResultOf(&App::HideToTray)},
      {"ShowMainWindow", ResultOf(&App::ShowMainWindow)},
      {"TrayDisconnect", ResultOf(&App::TrayDisconnect)},
      {"TrayQuit", ResultOf(&App::TrayQuit)},
      {"GetStartupSettings", ResultOf(&App::GetStartupSettings)},
      {"SetLaunchAtLogin", ResultOf(&App::SetLaunchAtLogin)},
      {"SetConnectAtStart", ResultOf(&App::SetConnectAtStart)},
      {"GetKillSwitch", ResultOf(&App::GetKillSwitch)},
      {"SetKillSwitch", ResultOf(&App::SetKillSwitch)},
      {"TestNodeLatencies", ResultOf(&App::TestNodeLatencies)},
      {"NodeLatencies", ResultOf(&App::NodeLatencies)},
  };
  return results;
}

// Every record filled so that each member it can write appears.
profile::Node SampleNode() {
  profile::Node n;
  n.ID = "0123456789abcdef";
  n.Name = "节点";
  n.Protocol = "trojan";
  n.Server = "127.0.0.1";
  n.Port = 443;
  n.Section = "稳定线路";
  n.RawExists = true;
  n.Remark = "备注";
  n.Enabled = true;
  return n;
}

runner::LocalProxyTestResult SampleTest() {
  return {.Success = true, .StatusCode = 204, .DurationMS = 120, .Message = "ok"};
}

auth::Session SampleSession() {
  auth::Session s;
  s.Email = "user@example.com";
  s.LoggedIn = true;
  s.SavedAt = *auth::Timestamp::ParseRFC3339("2026-01-02T03:04:05Z");
  return s;
}

subscribe::Subscription SampleSubscription() {
  subscribe::Subscription s;
  s.PlanName = "专业版";
  s.StatusText = "套餐有效";
  s.UsedBytes = 1;
  s.TotalBytes = 2;
  s.RemainingBytes = 1;
  s.UsedText = "1 B";
  s.TotalText = "2 B";
  s.RemainingText = "1 B";
  s.ExpiredAt = 1767225600;
  s.ExpiredText = "2026-01-01";
  s.ResetDay = 1;
  s.ResetText = "每月 1 日";
  s.SubscribeURLExists = true;
  s.HasActivePlan = true;
  s.SyncFailed = true;
  s.SyncError = "同步失败";
  s.NodeSyncFailed = true;
  s.NodeSyncError = "节点同步失败";
  s.Nodes = {SampleNode()};
  return s;
}

template <class Status>
Status WithRun(Status s) {
  s.Running = true;
  s.Message = "运行中";
  s.PID = 4242;
  s.Node = SampleNode();
  s.StartedAt = "2026-01-02T03:04:05Z";
  s.CoreInstalled = true;
  return s;
}

// Each record twice: filled (every member) and default (the members always written); a record
// that holds others may add a form with those left bare, for their optional members.
struct Sample {
  base::OrderedJSON full;
  base::OrderedJSON bare;
  base::OrderedJSON innerBare = nullptr;
};

std::map<std::string, Sample> Samples() {
  std::map<std::string, Sample> out;
  out["Info"] = {appmeta::ToJSON(appmeta::Current()), appmeta::ToJSON(appmeta::Info{})};
  out["Node"] = {SampleNode().ToJSON(), profile::Node{}.ToJSON()};
  out["Session"] = {SampleSession().ToJSON(), auth::Session{}.ToJSON()};
  out["Subscription"] = {SampleSubscription().ToJSON(), subscribe::Subscription{}.ToJSON()};
  const HomeSnapshot home{SampleSession(), SampleSubscription(), std::string(kDemoMessage)};
  out["HomeSnapshot"] = {home.ToJSON(), HomeSnapshot{}.ToJSON()};
  plan::StorePlan plan;
  plan.ID = 1;
  plan.Name = "月付";
  plan.Tags = {"不限速"};
  out["StorePlan"] = {plan.ToJSON(), plan::StorePlan{}.ToJSON()};
  singbox::Draft draft;
  draft.Node = SampleNode();
  draft.InboundTypes = {"mixed"};
  out["Draft"] = {draft.ToJSON(), singbox::Draft{}.ToJSON()};
  out["LocalProxyTestResult"] = {SampleTest().ToJSON(), runner::LocalProxyTestResult{}.ToJSON()};
  out["LocalProxyStatus"] = {WithRun(runner::LocalProxyStatus{}).ToJSON(),
                             runner::LocalProxyStatus{}.ToJSON()};
  runner::TunProxyStatus tun = WithRun(runner::TunProxyStatus{});
  tun.IsAdmin = tun.CheckPassed = tun.TUNEnabled = true;
  out["TunProxyStatus"] = {tun.ToJSON(), runner::TunProxyStatus{}.ToJSON()};
  runner::ConnectionStatus connection = WithRun(runner::ConnectionStatus{});
  connection.State = "connected_tun";
  connection.Mode = "tun";
  connection.Test = SampleTest();
  out["ConnectionStatus"] = {connection.ToJSON(), runner::ConnectionStatus{}.ToJSON()};
  out["TunEnvironmentStatus"] = {runner::TunEnvironmentStatus{true, true, "ok", true}.ToJSON(),
                                 runner::TunEnvironmentStatus{}.ToJSON()};
  out["NetworkRecoveryResult"] = {runner::NetworkRecoveryResult{true, "ok"}.ToJSON(),
                                  runner::NetworkRecoveryResult{}.ToJSON()};
  out["StartupSettings"] = {StartupSettings{true, true}.ToJSON(), StartupSettings{}.ToJSON()};
  out["KillSwitchStatus"] = {KillSwitchStatus{true, true, "ok"}.ToJSON(),
                             KillSwitchStatus{}.ToJSON()};
  const runner::NodeLatency latency{"0123456789abcdef", 123, true, "测速成功",
                                    "2026-12-18T10:00:00+08:00"};
  out["NodeLatency"] = {latency.ToJSON(), runner::NodeLatency{}.ToJSON()};
  out["NodeLatencies"] = {runner::NodeLatencies{true, {latency}}.ToJSON(),
                          runner::NodeLatencies{}.ToJSON()};
  // The poll's answer: the four records (a status never carries a test), or "unchanged" alone.
  StatusSet set;
  set.Revision = "7";
  set.LocalProxy = WithRun(runner::LocalProxyStatus{});
  set.TunProxy = tun;
  set.TunEnvironment = {true, true, "ok", true};
  set.Connection = connection;
  set.Connection.Test.reset();
  StatusSet unchanged;
  unchanged.Unchanged = true;
  out["RuntimeStatus"] = {set.ToJSON(), unchanged.ToJSON(), StatusSet{}.ToJSON()};
  return out;
}

// The members a default record leaves out, at every depth ("subscribe.syncError").
void Optional(const base::OrderedJSON& full, const base::OrderedJSON& bare,
              const std::string& prefix, base::OrderedJSON& out) {
  for (const auto& [key, value] : full.items()) {
    if (!bare.contains(key)) {
      out.push_back(prefix + key);
    } else if (value.is_object()) {
      Optional(value, bare[key], prefix + key + ".", out);
    }
  }
}

base::OrderedJSON Contract() {
  // Built member by member and placed at the end: references into an ordered object do not
  // survive the next insertion.
  base::OrderedJSON operations = base::OrderedJSON::object();
  for (const Operation& op : OperationTable()) {
    const auto result = Results().find(op.name);
    base::OrderedJSON entry;
    entry["arity"] = op.arity;
    entry["result"] = result == Results().end() ? "unnamed" : std::string(result->second);
    operations[std::string(op.name)] = entry;
  }
  base::OrderedJSON records = base::OrderedJSON::object();
  base::OrderedJSON optional = base::OrderedJSON::object();
  for (const auto& [name, sample] : Samples()) {
    records[name] = sample.full;
    base::OrderedJSON left = base::OrderedJSON::array();
    Optional(sample.full, sample.bare, "", left);
    if (!sample.innerBare.is_null()) Optional(sample.full, sample.innerBare, "", left);
    optional[name] = left;
  }
  // The back end's connection sentences, which the page's own wording must recognise.
  base::OrderedJSON sentences;
  sentences["needAdmin"] = kMsgNeedAdmin;
  sentences["coreMissing"] = kMsgCoreMissing;
  sentences["localProxyRunning"] = kMsgLocalProxyRunning;
  sentences["nodeUnavailable"] = kMsgNodeUnavailable;
  sentences["tunTestTimeout"] = kMsgTunTestTimeout;
  sentences["connectFailed"] = kMsgConnectFailed;
  sentences["connectivityFailed"] = kMsgConnectivityFailed;
  base::OrderedJSON contract;
  contract["operations"] = operations;
  contract["records"] = records;
  contract["optional"] = optional;
  contract["connectionSentences"] = sentences;
  // The states a ConnectionStatus carries: the runner's three, and those of a connection whose
  // core died, being started again ("reconnecting") or given up ("error").
  contract["connectionStates"] = {"connected_tun", "connected_local", "disconnected",
                                  "reconnecting", "error"};
  return contract;
}

// Facts the page shows, delivered into its build.
base::OrderedJSON Facts() {
  base::OrderedJSON facts;
  facts["localProxy"]["mixed"] = singbox::kMixedAddress;
  facts["localProxy"]["socks"] = singbox::kSocksAddress;
  facts["localProxy"]["http"] = singbox::kHTTPAddress;
  // The addresses the page opens when the host hands none (the host hands the deployment's).
  const appmeta::Deployment defaults = appmeta::DefaultDeployment();
  facts["deployment"]["panelWebUrl"] = defaults.panel_web_url;
  facts["deployment"]["websiteUrl"] = defaults.website_url;
  // Sentences the page's own checks show before the back end would say the same.
  facts["sentences"]["localProxyRunning"] = kMsgLocalProxyRunning;
  facts["sentences"]["disconnectBeforeModeSwitch"] = kMsgDisconnectBeforeModeSwitch;
  // The kill switch's sentence, which the home page answers with its two ways out.
  facts["sentences"]["killSwitchBlocking"] = kMsgKillSwitchBlocking;
  // What the connection says when a restart brought it back.
  facts["sentences"]["reconnected"] = kMsgReconnected;
  // Every state ConnectionStatus answers: "reconnecting" while a core that ended by itself is
  // started again, "error" once the restarts gave up (its message is the sentence).
  facts["connectionStates"] = base::OrderedJSON::array(
      {"disconnected", "connected_tun", "connected_local", "reconnecting", "error"});
  // How the page words a failed connect or switch: the back end keeps the table.
  base::OrderedJSON rules = base::OrderedJSON::array();
  for (const MessageRule& rule : PageConnectionErrorRules()) {
    base::OrderedJSON row;
    row["keywords"] = base::OrderedJSON::array();
    for (std::string_view k : rule.keywords) {
      if (!k.empty()) row["keywords"].push_back(k);
    }
    row["lowerKeywords"] = base::OrderedJSON::array();
    for (std::string_view k : rule.lowerKeywords) {
      if (!k.empty()) row["lowerKeywords"].push_back(k);
    }
    row["sentence"] = rule.sentence;
    row["hostText"] = rule.hostText;
    rules.push_back(row);
  }
  facts["connectionErrors"]["rules"] = rules;
  facts["connectionErrors"]["fallback"] = kPageMsgConnectFailed;
  // How a node's latency result tells a time-out from a failure (anything else unsuccessful is
  // the draft's refusal).
  facts["latency"]["timeout"] = runner::kLatencyTimeoutText;
  facts["latency"]["failurePrefix"] = runner::kLatencyFailurePrefix;
  return facts;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares the committed file with what this build writes, or rewrites it when asked.
void Check(const std::string& file, const base::OrderedJSON& value) {
  const std::string path = std::string(ZANTRIVOLA_CONTRACT_DIR) + "/" + file;
  const std::string want = base::DumpIndented(value) + "\n";
  const char* update = std::getenv("ZANTRIVOLA_UPDATE_CONTRACT");
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << want;
  }
  EXPECT_EQ(Read(path), want)
      << path << " is stale: rerun with ZANTRIVOLA_UPDATE_CONTRACT=1, then the page's tests";
}

TEST(Contract, EveryOperationHasANamedResult) {
  std::vector<std::string_view> names;
  for (const Operation& op : OperationTable()) names.push_back(op.name);
  std::vector<std::string_view> named;
  for (const auto& [name, result] : Results()) named.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, named) << "name the result of each operation in Results()";
}

TEST(Contract, CommittedFilesMatchTheBackEnd) {
  Check("contract.json", Contract());
  Check("facts.json", Facts());
}

}  // namespace
}  // namespace zantrivola::app
