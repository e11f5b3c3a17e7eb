// Node latency through the real core, inside two namespaces this test makes: the servers
// (the core for Trojan, VLESS Reality and Hysteria2, Debian's trojan) live in "server", each
// behind a relay there that answers it late by its own delay; the test core runs in "client".
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "rig/check_server.h"
#include "rig/core.h"
#include "rig/delay_relay.h"
#include "rig/net.h"
#include "rig/netns.h"
#include "rig/peers.h"
#include "rig/process.h"
#include "runner/checks.h"
#include "runner/latency.h"
#include "runner_fixture.h"
#include "singbox/config.h"
#include "support/test_ca.h"

namespace zantrivola::runner {
namespace {

using rig::Listener;

profile::Node NodeOf(const std::string& link) {
  auto parsed = profile::ParseNodeLink(link);
  EXPECT_TRUE(parsed.accepted) << link;
  return parsed.node;
}

// One live node: its link and the delay its server's answers get.
struct LiveNode {
  std::string name;
  profile::Node node;
  int delayMs = 0;
};

class LatencyTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (auto why = rig::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(rig::CorePath().empty()) << "the build found no proxy core";
    pki_ = zantrivola::testing::MakeTestPKI(root() / "pki", "latency");
    std::filesystem::create_directories(root() / "rig");
    auto ns = rig::NetnsPair::Create();
    ASSERT_TRUE(ns.ok()) << ns.error().text();
    ns_ = std::make_unique<rig::NetnsPair>(std::move(*ns));
    auto site = rig::CheckServer::Start({.host = rig::NetnsPair::kSiteIP, .netns = ns_->server()});
    ASSERT_TRUE(site.ok()) << site.error().text();
    site_ = std::move(*site);
    StartServers();
  }

  void TearDown() override {
    servers_.clear();
    site_.reset();
    reality_.reset();
    ns_.reset();
    RunnerTest::TearDown();
  }

  // The core serving Trojan, VLESS Reality and Hysteria2, and trojan-gfw, each on its own port
  // with its own delay.
  void StartServers() {
    const rig::CertPair cert{pki_.server_cert, pki_.server_key};
    const rig::Placement where{
        .dir = root() / "rig", .listen = rig::NetnsPair::kServerIP, .netns = ns_->server()};
    auto target = rig::CheckServer::Start({.netns = ns_->server(), .tls = cert});
    ASSERT_TRUE(target.ok()) << target.error().text();
    reality_ = std::move(*target);
    auto keys = rig::GenerateRealityKeys(root() / "rig");
    ASSERT_TRUE(keys.ok()) << keys.error().text();
    const std::string secret = rig::RandomHex(16);
    const std::string uuid = rig::RandomUUID();
    const std::string sid = rig::RandomHex(8);
    std::vector<Listener> listeners{
        {.protocol = Listener::Protocol::kTrojan, .secret = secret, .tls = cert},
        {.protocol = Listener::Protocol::kVLESS,
         .secret = uuid,
         .flow = "xtls-rprx-vision",
         .reality =
             Listener::Reality{"localhost", keys->private_key, sid, "127.0.0.1", reality_->port()}},
        {.protocol = Listener::Protocol::kHysteria2, .secret = secret, .tls = cert},
    };
    auto core = rig::StartCoreServer(listeners, where);
    ASSERT_TRUE(core.ok()) << core.error().text();
    ASSERT_TRUE((*core)->WaitReady(bg.WithTimeout(10s)).ok()) << (*core)->Output();
    servers_.push_back(std::move(*core));
    rig::TrojanGfwOptions gfw{.password = secret, .tls = cert, .fallback_port = reality_->port()};
    auto trojan = rig::StartTrojanGfw(gfw, where);
    ASSERT_TRUE(trojan.ok()) << trojan.error().text();
    ASSERT_TRUE((*trojan)->WaitReady(bg.WithTimeout(10s)).ok()) << (*trojan)->Output();
    servers_.push_back(std::move(*trojan));

    // Each server is reached through the relay, which answers it late by its node's delay.
    std::vector<rig::DelayedPort> relayed{
        {.transport = rig::Transport::kTCP, .upstream = listeners[0].port, .delay_ms = 40},
        {.transport = rig::Transport::kTCP, .upstream = listeners[1].port, .delay_ms = 120},
        {.transport = rig::Transport::kUDP, .upstream = listeners[2].port, .delay_ms = 200},
        {.transport = rig::Transport::kTCP, .upstream = gfw.port, .delay_ms = 80},
    };
    auto relay = rig::StartDelayRelay(relayed, rig::NetnsPair::kServerIP, where);
    ASSERT_TRUE(relay.ok()) << relay.error().text();
    ASSERT_TRUE((*relay)->WaitReady(bg.WithTimeout(10s)).ok()) << (*relay)->Output();
    servers_.push_back(std::move(*relay));

    const std::string at = std::string("@") + rig::NetnsPair::kServerIP + ":";
    auto port = [&](int i) { return std::to_string(relayed[i].port); };
    live_ = {
        {"trojan",
         NodeOf("trojan://" + secret + at + port(0) + "?sni=localhost&allowInsecure=1#core-trojan"),
         40},
        {"reality",
         NodeOf("vless://" + uuid + at + port(1) +
                "?security=reality&sni=localhost&fp=chrome&pbk=" + keys->public_key +
                "&sid=" + sid + "&flow=xtls-rprx-vision&type=tcp#reality"),
         120},
        {"hysteria2",
         NodeOf("hysteria2://" + secret + at + port(2) + "?sni=localhost&insecure=1#hy2"), 200},
        {"trojan-gfw",
         NodeOf("trojan://" + secret + at + port(3) + "?peer=localhost&allowInsecure=1#gfw"), 80},
    };
  }

  // A tester whose core and launcher live in the client namespace.
  std::unique_ptr<LatencyTester> MakeTester() {
    std::unique_ptr<LatencyTester> tester;
    EXPECT_TRUE(rig::RunInNetns(ns_->client(), [&] {
                  tester = std::make_unique<LatencyTester>(
                      [] { return rig::CorePath(); }, runtime().string(),
                      RunnerOptions{.connectivityCheckURL = site_->Url("/generate_204")}, env);
                }).ok());
    return tester;
  }

  // A run asked from the client namespace, as the app asks it there.
  base::Result<std::vector<NodeLatency>> TestIn(LatencyTester& tester,
                                                const std::vector<profile::Node>& nodes,
                                                const std::string& contentKey = "") {
    base::Result<std::vector<NodeLatency>> out = base::Error("not run");
    EXPECT_TRUE(
        rig::RunInNetns(ns_->client(), [&] { out = tester.Test(bg, nodes, contentKey); }).ok());
    return out;
  }

  // A run on a thread of its own, returned once its test core runs (or 10 s have passed).
  std::thread StartRun(LatencyTester& tester, const std::vector<profile::Node>& nodes,
                       base::Result<std::vector<NodeLatency>>& out) {
    std::thread t([&, nodes] { out = TestIn(tester, nodes); });
    EXPECT_TRUE(rig::WaitUntil(bg.WithTimeout(10s), "the test core", [&] {
                  return tester.CorePid() != 0;
                }).ok());
    return t;
  }

  std::vector<profile::Node> LiveNodes() const {
    std::vector<profile::Node> out;
    for (const LiveNode& l : live_) out.push_back(l.node);
    return out;
  }

  // Every live node measured within 30 ms above its injected delay, in the delays' order.
  void ExpectFollowsDelays(const std::vector<NodeLatency>& results) {
    std::map<std::string, NodeLatency> byId;
    for (const NodeLatency& r : results) byId[r.ID] = r;
    for (const LiveNode& l : live_) {
      ASSERT_TRUE(byId.count(l.node.ID)) << l.name;
      const NodeLatency& r = byId[l.node.ID];
      EXPECT_TRUE(r.Success) << l.name << ": " << r.Message;
      EXPECT_GE(r.DurationMS, l.delayMs) << l.name;
      EXPECT_LE(r.DurationMS, l.delayMs + 30) << l.name;
      EXPECT_FALSE(r.TestedAt.empty()) << l.name;
    }
  }

  zantrivola::testing::TestPKI pki_;
  std::unique_ptr<rig::NetnsPair> ns_;
  std::unique_ptr<rig::CheckServer> site_;
  std::unique_ptr<rig::CheckServer> reality_;
  std::vector<std::unique_ptr<rig::Daemon>> servers_;
  std::vector<LiveNode> live_;
};

// Nodes the client refuses answer their draft's sentence without any core; results live 30
// minutes after their run and as long as the subscription's content stays the same.
TEST_F(RunnerTest, RefusedNodesAnswerAtOnceAndResultsExpire) {
  auto now = std::chrono::system_clock::now();
  env->now = [&] { return now; };
  LatencyTester tester([] { return std::string("/nonexistent/sing-box"); }, runtime().string(), {},
                       env);
  const std::vector<profile::Node> nodes{
      NodeOf("vless://" + rig::RandomUUID() + "@192.0.2.1:443?type=kcp#kcp"),
      NodeOf("vmess://abc@192.0.2.1:443#vmess")};
  auto results = tester.Test(bg, nodes, contentKeyOf(nodes));
  ASSERT_TRUE(results.ok()) << results.error().text();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].Message, "该线路使用 kcp 传输方式，当前无法连接，请切换其他线路");
  EXPECT_EQ((*results)[1].Message, "暂不支持生成 vmess 配置草稿");
  EXPECT_FALSE((*results)[0].Success);
  EXPECT_EQ(tester.Latest().Results.size(), 2u);
  tester.KeepOnlyContent(contentKeyOf(nodes));
  now += std::chrono::minutes(30);
  EXPECT_EQ(tester.Latest().Results.size(), 2u);
  now += std::chrono::seconds(1);
  EXPECT_TRUE(tester.Latest().Results.empty());
  // A testable node with no core: the run cannot be set up, and says so.
  auto noCore = tester.Test(bg, {NodeOf("trojan://pw@192.0.2.1:443#t")}, "");
  ASSERT_FALSE(noCore.ok());
  EXPECT_EQ(noCore.error().text(), kCoreMissingText);
}

// A dead address: the client routes it to the server side, which drops it without a word.
profile::Node DeadNode(int n) {
  return NodeOf("trojan://pw@10.206.0." + std::to_string(1 + n % 250) + ":443?sni=localhost#dead-" +
                std::to_string(n));
}

TEST_F(LatencyTest, FollowsInjectedDelaysAndAnswersDeadAndRefusedNodes) {
  auto tester = MakeTester();
  std::vector<profile::Node> nodes = LiveNodes();
  const profile::Node dead = DeadNode(0);
  const profile::Node refused = NodeOf("vless://" + rig::RandomUUID() + "@" +
                                       rig::NetnsPair::kServerIP + ":443?type=kcp#kcp");
  const profile::Node closed =
      NodeOf(std::string("trojan://pw@") + rig::NetnsPair::kServerIP + ":9?sni=localhost#closed");
  nodes.insert(nodes.begin() + 1, {dead, refused, closed});
  auto results = TestIn(*tester, nodes, contentKeyOf(nodes));
  ASSERT_TRUE(results.ok()) << results.error().text();
  ASSERT_EQ(results->size(), nodes.size());
  // Answered in the order asked.
  for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ((*results)[i].ID, nodes[i].ID);
  ExpectFollowsDelays(*results);
  const auto& deadResult = (*results)[1];
  EXPECT_FALSE(deadResult.Success);
  EXPECT_EQ(deadResult.Message, kLatencyTimeoutText);
  const auto& refusedResult = (*results)[2];
  EXPECT_EQ(refusedResult.Message, "该线路使用 kcp 传输方式，当前无法连接，请切换其他线路");
  EXPECT_EQ((*results)[3].Message.rfind(kLatencyFailurePrefix, 0), 0u) << (*results)[3].Message;

  // The page's view: the same results, no run going on; the document with the secrets is gone.
  const NodeLatencies latest = tester->Latest();
  EXPECT_FALSE(latest.Running);
  EXPECT_EQ(latest.Results.size(), nodes.size());
  EXPECT_FALSE(std::filesystem::exists(runtime() / "latency-test.json"));
  EXPECT_EQ(tester->CorePid(), 0);
  // Another subscription's content forgets them.
  tester->KeepOnlyContent("other");
  EXPECT_TRUE(tester->Latest().Results.empty());
}

// Sixteen dead nodes hold every slot until their own 5 s end; the live node queued behind
// them still gets its own 5 s and is measured (a deadline shared by the run would starve it).
TEST_F(LatencyTest, EachNodeHasItsOwnDeadline) {
  auto tester = MakeTester();
  std::vector<profile::Node> nodes;
  for (int i = 0; i < kLatencyParallel; ++i) nodes.push_back(DeadNode(i));
  nodes.push_back(live_[0].node);
  auto results = TestIn(*tester, nodes, contentKeyOf(nodes));
  ASSERT_TRUE(results.ok()) << results.error().text();
  ASSERT_EQ(results->size(), nodes.size());
  for (int i = 0; i < kLatencyParallel; ++i) EXPECT_EQ((*results)[i].Message, kLatencyTimeoutText);
  EXPECT_TRUE(results->back().Success) << results->back().Message;
}

// With a TUN connection running in the client namespace the figures are the same (the test
// core's sockets leave through the veth, not through the tunnel), and the tunnel still works.
TEST_F(LatencyTest, WhileConnectedInTunMode) {
  auto draft = singbox::GenerateDraftWithModeAndProxyMode({live_[0].node}, live_[0].node.ID, "tun",
                                                          "global");
  ASSERT_TRUE(draft.ok()) << draft.error().text();
  std::unique_ptr<Runner> runner;
  ASSERT_TRUE(rig::RunInNetns(ns_->client(), [&] {
                runner = MakeRunner(rig::CorePath(), {site_->Url("/generate_204")});
                auto started = runner->StartTun(bg, *draft);
                ASSERT_TRUE(started.error.ok()) << started.error.error().text();
                auto tested = runner->TestTun(bg);
                ASSERT_TRUE(tested.record.Success) << tested.record.Message;
              }).ok());
  auto tester = MakeTester();
  auto results = TestIn(*tester, LiveNodes());
  ASSERT_TRUE(results.ok()) << results.error().text();
  ExpectFollowsDelays(*results);
  ASSERT_TRUE(rig::RunInNetns(ns_->client(), [&] {
                auto tested = runner->TestTun(bg);
                EXPECT_TRUE(tested.record.Success) << tested.record.Message;
                EXPECT_TRUE(runner->StopAll(bg).ok());
              }).ok());
}

// A request during a run joins it: it answers that run's results, and no second core starts.
TEST_F(LatencyTest, ASecondRequestJoinsTheRunningOne) {
  auto tester = MakeTester();
  const std::vector<profile::Node> nodes{DeadNode(3), live_[0].node};
  base::Result<std::vector<NodeLatency>> first = base::Error("not run");
  // The dead node keeps the run going for its 5 s.
  std::thread runner = StartRun(*tester, nodes, first);
  const int pid = tester->CorePid();
  EXPECT_NE(pid, 0);
  auto joined = TestIn(*tester, {live_[1].node});
  runner.join();
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  ASSERT_EQ(joined->size(), 2u);
  EXPECT_EQ((*joined)[0].ID, nodes[0].ID);
  EXPECT_EQ((*joined)[1].ID, nodes[1].ID);
  EXPECT_FALSE(Alive(pid));
}

// Stopping during a run (the app quits) ends the test core and removes its document; the
// request in progress answers at once.
TEST_F(LatencyTest, StopDuringARunLeavesNoTestCore) {
  auto tester = MakeTester();
  std::vector<profile::Node> nodes{DeadNode(1), DeadNode(2)};
  base::Result<std::vector<NodeLatency>> first = base::Error("not run");
  std::thread runner = StartRun(*tester, nodes, first);
  const int pid = tester->CorePid();
  EXPECT_NE(pid, 0);
  ASSERT_TRUE(std::filesystem::exists(runtime() / "latency-test.json"));
  tester.reset();
  runner.join();
  EXPECT_FALSE(first.ok());
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(std::filesystem::exists(runtime() / "latency-test.json"));
}

}  // namespace
}  // namespace zantrivola::runner
