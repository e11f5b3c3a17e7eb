// The share-link parameters that change what goes over the wire, live against the real core as
// the server inside the test namespaces: Hysteria2 with salamander obfuscation, Hysteria2 with
// port hopping (the server listens on one port; a range of ports is redirected to it inside its
// namespace, and the link names only the range), and Trojan over WebSocket. Each is reached
// through the local proxy and through TUN, and the check site must see the proxy's side of the
// connection, never the client's own address.
#include <gtest/gtest.h>

#include "base/text.h"
#include "core_matrix/client_document.h"
#include "rig/check_server.h"
#include "rig/core.h"
#include "rig/netns.h"
#include "rig/process.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

namespace zantrivola {
namespace {

using rig::Listener;

struct LiveCase {
  const char* name;
  Listener::Protocol protocol;
  const char* transport;  // server side
  const char* path;
  bool obfs;
  bool hop;  // the link names a redirected port range instead of the server's port
  // {secret} {server} {port} {obfs} are filled in.
  const char* link;
};

constexpr int kHopFirst = 20000, kHopLast = 20009;

const LiveCase kCases[] = {
    {"Hysteria2Salamander", Listener::Protocol::kHysteria2, "", "", true, false,
     "hysteria2://{secret}@{server}:{port}?sni=localhost&obfs=salamander"
     "&obfs-password={obfs}#obfs"},
    {"Hysteria2PortHopping", Listener::Protocol::kHysteria2, "", "", false, true,
     "hysteria2://{secret}@{server}:20000-20004,20005-20009/?sni=localhost&mportHopInt=5#hop"},
    {"TrojanWebSocket", Listener::Protocol::kTrojan, "ws", "/ws", false, false,
     "trojan://{secret}@{server}:{port}?sni=localhost&type=ws&path=%2Fws&host=localhost#ws"},
};

std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [k, v] : values) text = base::ReplaceAll(text, "{" + k + "}", v);
  return text;
}

base::Context Deadline(int seconds) {
  return base::Context::Background().WithTimeout(std::chrono::seconds(seconds));
}

class ShareLinkLive : public testing::SandboxTest,
                      public ::testing::WithParamInterface<LiveCase> {};

TEST_P(ShareLinkLive, ReachesTheSiteThroughTheProxyInBothModes) {
  if (std::string why = rig::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(rig::CorePath().empty()) << "the build found no proxy core (ZANTRIVOLA_CORE_BIN)";
  const LiveCase& c = GetParam();
  auto pki = testing::MakeTestPKI(root() / "pki", "live");
  std::filesystem::create_directories(root() / "rig");

  // Declared first, so it goes last: every process below is gone before the namespaces.
  auto ns = rig::NetnsPair::Create();
  ASSERT_TRUE(ns.ok()) << ns.error().text();
  const std::string server_ip = rig::NetnsPair::kServerIP;
  const std::string client_ip = rig::NetnsPair::kClientIP;

  auto check = rig::CheckServer::Start({.host = rig::NetnsPair::kSiteIP, .netns = ns->server()});
  ASSERT_TRUE(check.ok()) << check.error().text();
  Listener l{.protocol = c.protocol,
             .secret = "pw-" + rig::RandomHex(12),
             .tls = rig::CertPair{pki.server_cert, pki.server_key},
             .transport = c.transport,
             .path = c.path};
  if (c.obfs) l.obfs_password = "ob-" + rig::RandomHex(12);
  std::vector<Listener> listeners{l};
  auto server = rig::StartCoreServer(
      listeners, {.dir = root() / "rig", .listen = server_ip, .netns = ns->server()});
  ASSERT_TRUE(server.ok()) << server.error().text();
  ASSERT_TRUE((*server)->WaitReady(Deadline(10)).ok()) << (*server)->Output();
  if (c.hop) {
    // Inside the server's namespace only: the range arrives at the one port the server has.
    auto nat = rig::RunCommand(
        {"ip", "netns", "exec", ns->server(), "iptables", "-t", "nat", "-A", "PREROUTING", "-p",
         "udp", "--dport", std::to_string(kHopFirst) + ":" + std::to_string(kHopLast), "-j",
         "REDIRECT", "--to-ports", std::to_string(listeners[0].port)},
        root(), Deadline(10));
    ASSERT_TRUE(nat.ok() && nat->exit_code == 0) << (nat.ok() ? nat->output : nat.error().text());
  }
  const std::string link = Fill(c.link, {{"secret", l.secret},
                                         {"server", server_ip},
                                         {"port", std::to_string(listeners[0].port)},
                                         {"obfs", l.obfs_password}});

  auto get = [&](const rig::Via& via, const std::string& token) {
    rig::HttpAnswer answer;
    auto st = rig::RunInNetns(ns->client(), [&] {
      answer = rig::HttpGet((*check)->Url("/generate_204?token=" + token), via, Deadline(8));
    });
    EXPECT_TRUE(st.ok()) << st.error().text();
    return answer;
  };

  for (const char* mode : {"local_proxy", "tun"}) {
    SCOPED_TRACE(mode);
    const bool tun = std::string_view(mode) == "tun";
    auto doc = core_matrix::ClientDocument(link, mode, "global");
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    auto client = rig::StartCoreClient(*doc, {.dir = root() / "rig", .netns = ns->client()},
                                       {.file_name = tun ? "tun-config.json" : "config.json",
                                        .ca_file = pki.ca_cert.string(),
                                        .local_proxy_ports = !tun});
    ASSERT_TRUE(client.ok()) << client.error().text();
    ASSERT_TRUE((*client)->WaitReady(Deadline(10)).ok()) << (*client)->Output();

    const std::string token = rig::RandomHex(16);
    const rig::Via via = tun ? rig::Via::Direct() : rig::Via::Socks5h("127.0.0.1:2081");
    auto answer = get(via, token);
    EXPECT_EQ(answer.status, 204) << answer.error << "\n"
                                  << (*client)->Output() << "\n"
                                  << (*server)->Output();
    auto seen = (*check)->Find(token);
    ASSERT_TRUE(seen.has_value()) << (*client)->Output();
    EXPECT_NE(seen->remote, client_ip) << "the request did not go through the proxy";
    EXPECT_TRUE(seen->remote == server_ip || seen->remote == rig::NetnsPair::kSiteIP)
        << seen->remote;
    (*client)->Stop();
  }

  // The obfuscation is real: the same link without it does not get through.
  if (c.obfs) {
    const std::string plain =
        base::ReplaceAll(link, "&obfs=salamander&obfs-password=" + l.obfs_password, "");
    auto doc = core_matrix::ClientDocument(plain, "local_proxy", "global");
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    auto client = rig::StartCoreClient(*doc, {.dir = root() / "rig", .netns = ns->client()},
                                       {.ca_file = pki.ca_cert.string()});
    ASSERT_TRUE(client.ok()) << client.error().text();
    ASSERT_TRUE((*client)->WaitReady(Deadline(10)).ok()) << (*client)->Output();
    const std::string token = rig::RandomHex(16);
    EXPECT_NE(get(rig::Via::Socks5h("127.0.0.1:2081"), token).status, 204);
    EXPECT_FALSE((*check)->Find(token).has_value());
  }
  EXPECT_TRUE((*server)->Running()) << (*server)->Output();
}

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Links, ShareLinkLive, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LiveCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zantrivola
