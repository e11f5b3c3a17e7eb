// Node latency at scale: 50 nodes (40 live on the real core and Debian's trojan, each behind a
// relay that answers it late by its own delay, 10 black-holed), once disconnected and once with a
// TUN connection running in the client namespace. Prints the figures and exits 1 when a target is
// missed:
//   whole run <= 7 s; every live node within 30 ms of its injected delay, order preserved;
//   the test core's PSS <= 80 MB during the run. Needs root (namespaces, tc).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "rig/check_server.h"
#include "rig/core.h"
#include "rig/delay_relay.h"
#include "rig/net.h"
#include "rig/netns.h"
#include "rig/peers.h"
#include "runner/latency.h"
#include "runner/runner.h"
#include "singbox/config.h"
#include "support/test_ca.h"

namespace {

using namespace zantrivola;
using namespace std::chrono_literals;
using rig::Listener;

// Forty live nodes in all: 36 listeners on the test core (kLive - kGfw) plus kGfw standalone
// trojan servers, and each of the 40 gets one relay port and one delay.
constexpr int kLive = 40;
// Dead nodes are added after relayed entries 3, 7, ..., 39, so 40 entries give exactly ten. Meets
// needs every one of them to time out.
constexpr int kDead = 10;
constexpr int kGfw = 4;  // of the live nodes, served by Debian's trojan

// The test core's proportional set size in kB, or 0 when it cannot be read.
long PssKb(int pid) {
  // The file is missing or unreadable once the process has exited; the loop then never runs and 0
  // comes back, which the sampler's max ignores.
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    // Skips the rest of the line so that the next token read is the next key; values and "kB"
    // units are never compared as keys.
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// The results of one Measure run. Meets judges them and the printf line reports them.
struct Figures {
  double wallSeconds = 0;
  // Stays 0 when no sample was read, and Meets rejects 0 so that a run with no PSS sample can't
  // pass.
  long peakPssKb = 0;
  int worstErrorMs = 0;
  // Cleared when any live node fails, or when the Test call fails as a whole.
  bool allLive = true;
  bool orderKept = true;
  int deadTimedOut = 0;
  std::string worst;  // the node furthest from its delay
};

// Built once by Build and used by both Measure runs. The servers it owns keep running for the
// whole program.
struct World {
  std::filesystem::path dir;
  std::unique_ptr<rig::NetnsPair> ns;
  std::unique_ptr<rig::CheckServer> site;
  std::unique_ptr<rig::CheckServer> realityTarget;
  std::vector<std::unique_ptr<rig::Daemon>> servers;
  std::vector<profile::Node> nodes;    // live and dead, interleaved
  // Only live nodes have an entry here, so Measure treats any ID that is missing as a dead node.
  std::map<std::string, int> delayOf;  // live node id -> injected delay
};

// Returns false so that Build can write `return Fail(...)` in one line.
bool Fail(const std::string& what) {
  std::fprintf(stderr, "latency_bench: %s\n", what.c_str());
  return false;
}

// Order matters: the namespaces come first, then the check site and the REALITY target, whose port
// the VLESS listeners and the trojan fallback need. The relay comes last because it fronts every
// server's port. Links are built only after that.
bool Build(World& w) {
  auto pki = testing::MakeTestPKI(w.dir / "pki", "bench");
  const rig::CertPair cert{pki.server_cert, pki.server_key};
  auto ns = rig::NetnsPair::Create();
  if (!ns.ok()) return Fail(ns.error().text());
  w.ns = std::make_unique<rig::NetnsPair>(std::move(*ns));
  auto site = rig::CheckServer::Start({.host = rig::NetnsPair::kSiteIP, .netns = w.ns->server()});
  if (!site.ok()) return Fail(site.error().text());
  w.site = std::move(*site);
  auto target = rig::CheckServer::Start({.netns = w.ns->server(), .tls = cert});
  if (!target.ok()) return Fail(target.error().text());
  w.realityTarget = std::move(*target);
  auto keys = rig::GenerateRealityKeys(w.dir);
  if (!keys.ok()) return Fail(keys.error().text());

  const rig::Placement where{
      .dir = w.dir, .listen = rig::NetnsPair::kServerIP, .netns = w.ns->server()};
  // All listeners share one secret, one UUID and one short id, so every link carries the same
  // credentials.
  const std::string secret = rig::RandomHex(16), uuid = rig::RandomUUID(), sid = rig::RandomHex(8);
  std::vector<Listener> listeners;
  // Cycles trojan, VLESS and Hysteria2 through index mod 3, which gives twelve of each among the
  // 36 listeners.
  for (int i = 0; i < kLive - kGfw; ++i) {
    switch (i % 3) {
      case 0:
        listeners.push_back(
            {.protocol = Listener::Protocol::kTrojan, .secret = secret, .tls = cert});
        break;
      case 1:
        listeners.push_back({.protocol = Listener::Protocol::kVLESS,
                             .secret = uuid,
                             .flow = "xtls-rprx-vision",
                             .reality = Listener::Reality{"localhost", keys->private_key, sid,
                                                          "127.0.0.1", w.realityTarget->port()}});
        break;
      default:
        listeners.push_back(
            {.protocol = Listener::Protocol::kHysteria2, .secret = secret, .tls = cert});
    }
  }
  auto core = rig::StartCoreServer(listeners, where);
  if (!core.ok()) return Fail(core.error().text());
  if (auto s = (*core)->WaitReady(base::Context::Background().WithTimeout(20s)); !s.ok()) {
    return Fail(s.error().text());
  }
  w.servers.push_back(std::move(*core));

  // Every server behind the relay, each answering late by its own delay: 20, 30, ... ms,
  // shuffled against the list order so that the order is the delays' alone.
  std::vector<rig::DelayedPort> relayed;
  // Index mod 3 == 2 selects the Hysteria2 listeners from the switch above, which run over QUIC
  // and so are relayed as UDP.
  for (size_t i = 0; i < listeners.size(); ++i) {
    relayed.push_back({.transport = i % 3 == 2 ? rig::Transport::kUDP : rig::Transport::kTCP,
                       .upstream = listeners[i].port});
  }
  std::vector<int> gfwPorts;
  for (int i = 0; i < kGfw; ++i) {
    rig::TrojanGfwOptions gfw{
        .password = secret, .tls = cert, .fallback_port = w.realityTarget->port()};
    auto trojan = rig::StartTrojanGfw(gfw, where);
    if (!trojan.ok()) return Fail(trojan.error().text());
    if (auto s = (*trojan)->WaitReady(base::Context::Background().WithTimeout(10s)); !s.ok()) {
      return Fail(s.error().text());
    }
    w.servers.push_back(std::move(*trojan));
    relayed.push_back({.transport = rig::Transport::kTCP, .upstream = gfw.port});
  }
  for (size_t i = 0; i < relayed.size(); ++i) {
    // 17 and 40 are coprime, so (i*17) mod 40 visits 0..39 once each and the delays are 20..410 ms
    // with no repeats. For example, i=0 gives 20 ms, i=1 gives 190 ms, i=2 gives 360 ms and i=3
    // gives 130 ms.
    relayed[i].delay_ms = 20 + static_cast<int>((i * 17) % relayed.size()) * 10;
  }
  auto relay = rig::StartDelayRelay(relayed, rig::NetnsPair::kServerIP, where);
  if (!relay.ok()) return Fail(relay.error().text());
  if (auto s = (*relay)->WaitReady(base::Context::Background().WithTimeout(10s)); !s.ok()) {
    return Fail(s.error().text());
  }
  w.servers.push_back(std::move(*relay));

  const std::string at = std::string("@") + rig::NetnsPair::kServerIP + ":";
  int dead = 0;
  for (size_t i = 0; i < relayed.size(); ++i) {
    const std::string port = std::to_string(relayed[i].port);
    const std::string name = "#n" + std::to_string(i);
    std::string link;
    // Indices at or past the listener count are the standalone trojan servers pushed last; their
    // links use the peer= spelling of the SNI.
    if (i >= listeners.size()) {
      link = "trojan://" + secret + at + port + "?peer=localhost&allowInsecure=1" + name;
    } else if (i % 3 == 0) {
      link = "trojan://" + secret + at + port + "?sni=localhost&allowInsecure=1" + name;
    } else if (i % 3 == 1) {
      link = "vless://" + uuid + at + port +
             "?security=reality&sni=localhost&fp=chrome&pbk=" + keys->public_key + "&sid=" + sid +
             "&flow=xtls-rprx-vision&type=tcp" + name;
    } else {
      link = "hysteria2://" + secret + at + port + "?sni=localhost&insecure=1" + name;
    }
    auto parsed = profile::ParseNodeLink(link);
    // Keyed by the parsed node's ID; Measure looks each result up here by ID.
    w.delayOf[parsed.node.ID] = relayed[i].delay_ms;
    w.nodes.push_back(parsed.node);
    // Each dead link points at a 10.206.0.x address with no server or relay behind it, so only a
    // timeout can come back. Each address differs, which keeps the links and their IDs distinct.
    if (i % 4 == 3 && dead < kDead) {
      w.nodes.push_back(profile::ParseNodeLink("trojan://pw@10.206.0." + std::to_string(++dead) +
                                               ":443?sni=localhost#dead")
                            .node);
    }
  }
  return true;
}

// Runs one latency test over every node while a sampler thread records the test core's peak PSS,
// then scores each live node against its injected delay.
Figures Measure(World& w, const std::string& label) {
  Figures f;
  std::unique_ptr<runner::LatencyTester> tester;
  (void)rig::RunInNetns(w.ns->client(), [&] {
    // The label gives each run its own runtime directory, so the two runs don't share files.
    tester = std::make_unique<runner::LatencyTester>(
        [] { return rig::CorePath(); }, (w.dir / ("runtime-" + label)).string(),
        runner::RunnerOptions{.connectivityCheckURL = w.site->Url("/generate_204")}, nullptr);
  });
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      // A pid of 0 means no test core is running at this moment, so the sample is skipped.
      if (int pid = tester->CorePid(); pid != 0) f.peakPssKb = std::max(f.peakPssKb, PssKb(pid));
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto begin = std::chrono::steady_clock::now();
  // Asked from the client namespace, where the app would ask.
  base::Result<std::vector<runner::NodeLatency>> results = base::Error("not run");
  (void)rig::RunInNetns(w.ns->client(),
                        [&] { results = tester->Test(base::Context::Background(), w.nodes, ""); });
  // Times only the Test call; building the tester is left out.
  f.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // The sampler ends after at most one more 50 ms sleep; join waits for it before f is read.
  done = true;
  sampler.join();
  if (!results.ok()) {
    Fail(results.error().text());
    f.allLive = false;
    return f;
  }
  std::vector<std::pair<int, int>> measured;  // injected, measured
  for (const runner::NodeLatency& r : *results) {
    auto it = w.delayOf.find(r.ID);
    if (it == w.delayOf.end()) {
      // Only the exact timeout text counts; a dead node that fails in any other way is not
      // counted.
      f.deadTimedOut += r.Message == runner::kLatencyTimeoutText ? 1 : 0;
      continue;
    }
    if (!r.Success) {
      f.allLive = false;
      std::fprintf(stderr, "  live node %s: %s\n", r.ID.c_str(), r.Message.c_str());
      continue;
    }
    measured.emplace_back(it->second, static_cast<int>(r.DurationMS));
    // For example, 190 ms injected and 214 ms measured gives an error of 24.
    const int error = std::abs(static_cast<int>(r.DurationMS) - it->second);
    if (error > f.worstErrorMs) {
      f.worstErrorMs = error;
      f.worst = std::to_string(it->second) + " ms injected, " + std::to_string(r.DurationMS) +
                " ms measured";
    }
  }
  // Sorting the pairs puts them in injected order. The order counts as kept when each measured
  // value is at least the one before it, so equal measurements still pass.
  std::sort(measured.begin(), measured.end());
  for (size_t i = 1; i < measured.size(); ++i) {
    if (measured[i].second < measured[i - 1].second) f.orderKept = false;
  }
  std::printf(
      "%-14s wall %.2f s, worst |measured-injected| %d ms (%s), order %s, live ok %s, "
      "dead timed out %d/%d, test core peak PSS %.1f MB\n",
      label.c_str(), f.wallSeconds, f.worstErrorMs, f.worst.c_str(),
      f.orderKept ? "kept" : "BROKEN", f.allLive ? "yes" : "NO", f.deadTimedOut, kDead,
      f.peakPssKb / 1024.0);
  return f;
}

// Every target must hold: wall time, worst error, order, all live nodes answered, all ten dead
// nodes timed out, and a PSS that was read and is at most 80 MB.
bool Meets(const Figures& f) {
  return f.wallSeconds <= 7.0 && f.worstErrorMs <= 30 && f.orderKept && f.allLive &&
         f.deadTimedOut == kDead && f.peakPssKb > 0 && f.peakPssKb <= 80 * 1024;
}

}  // namespace

int main() {
  // Exit code 2 separates a host that can't run the bench from a run that missed its targets,
  // which exits 1.
  if (auto why = rig::NetnsUnavailableReason(); !why.empty()) {
    std::fprintf(stderr, "latency_bench: %s\n", why.c_str());
    return 2;
  }
  char tmpl[] = "/tmp/zantrivola-latency-bench-XXXXXX";
  World w;
  w.dir = ::mkdtemp(tmpl);
  if (!Build(w)) return 1;
  const Figures idle = Measure(w, "disconnected");

  // The same run with a TUN connection through the first node in the client namespace.
  auto draft = singbox::GenerateDraftWithModeAndProxyMode(w.nodes, w.nodes[0].ID, "tun", "global");
  std::unique_ptr<runner::Runner> tun;
  bool tunOk = draft.ok();
  (void)rig::RunInNetns(w.ns->client(), [&] {
    if (!tunOk) return;
    tun = runner::NewRunnerWithPaths(rig::CorePath(), (w.dir / "tun" / "config.json").string(),
                                     {w.site->Url("/generate_204")});
    // The tunnel counts as up only when StartTun reports no error and a TestTun check then
    // succeeds.
    tunOk = tun->StartTun(base::Context::Background(), *draft).error.ok() &&
            tun->TestTun(base::Context::Background()).record.Success;
  });
  if (!tunOk) {
    Fail("the TUN connection did not start");
    return 1;
  }
  const Figures connected = Measure(w, "connected TUN");
  bool tunKept = false;
  (void)rig::RunInNetns(w.ns->client(), [&] {
    // Checked again after the connected run, to show that testing 50 nodes didn't break the
    // running tunnel. The tunnel is stopped afterwards in either case.
    tunKept = tun->TestTun(base::Context::Background()).record.Success;
    (void)tun->StopAll(base::Context::Background());
  });
  std::printf("tunnel after the run: %s\n", tunKept ? "working" : "BROKEN");
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing; the result is ignored.
  std::filesystem::remove_all(w.dir, ec);
  return Meets(idle) && Meets(connected) && tunKept ? 0 : 1;
}
