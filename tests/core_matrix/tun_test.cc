// TUN for real, inside two network namespaces this test makes: the client core runs the TUN
// document as generated (auto_route, strict_route) in "client"; the proxy and the check site
// live in "server". A plain request from "client" must be captured by the tunnel and carried by
// the proxy. The machine's own routes, addresses and DNS are never touched.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core_matrix/client_document.h"
#include "rig/check_server.h"
#include "rig/core.h"
#include "rig/netns.h"
#include "rig/process.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

namespace zantrivola {
namespace {

struct TunCase {
  const char* name;
  const char* proxy_mode;
  bool via_proxy;  // rule mode sends private ranges (10.0.0.0/8) direct
};

void PrintTo(const TunCase& c, std::ostream* os) { *os << c.name; }

class TunInNamespaces : public testing::SandboxTest,
                        public ::testing::WithParamInterface<TunCase> {};

TEST_P(TunInNamespaces, CapturesPlainRequests) {
  if (std::string why = rig::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(rig::CorePath().empty()) << "the build found no proxy core (ZANTRIVOLA_CORE_BIN)";
  const TunCase& c = GetParam();
  auto deadline = [](int s) {
    return base::Context::Background().WithTimeout(std::chrono::seconds(s));
  };

  auto pki = testing::MakeTestPKI(root() / "pki", "tun");
  rig::CertPair cert{pki.server_cert, pki.server_key};
  std::filesystem::create_directories(root() / "rig");

  // Declared first, so it goes last: every process and socket below is gone before.
  auto ns = rig::NetnsPair::Create();
  ASSERT_TRUE(ns.ok()) << ns.error().text();
  const std::string server_ip = rig::NetnsPair::kServerIP;
  const std::string client_ip = rig::NetnsPair::kClientIP;

  auto check = rig::CheckServer::Start({.host = rig::NetnsPair::kSiteIP, .netns = ns->server()});
  ASSERT_TRUE(check.ok()) << check.error().text();
  const std::string password = "pw-" + rig::RandomHex(12);
  std::vector<rig::Listener> listeners{
      {.protocol = rig::Listener::Protocol::kTrojan, .secret = password, .tls = cert}};
  auto server = rig::StartCoreServer(
      listeners, {.dir = root() / "rig", .listen = server_ip, .netns = ns->server()});
  ASSERT_TRUE(server.ok()) << server.error().text();

  auto get = [&](const std::string& token) {
    rig::HttpAnswer answer;
    auto st = rig::RunInNetns(ns->client(), [&] {
      answer = rig::HttpGet((*check)->Url("/generate_204?token=" + token), rig::Via::Direct(),
                            deadline(8));
    });
    EXPECT_TRUE(st.ok()) << st.error().text();
    return answer;
  };

  // Without the tunnel the site sees the client's own address: the proof below means something.
  const std::string before = rig::RandomHex(16);
  ASSERT_EQ(get(before).status, 204);
  ASSERT_TRUE((*check)->Find(before).has_value());
  EXPECT_EQ((*check)->Find(before)->remote, client_ip);

  const std::string port = std::to_string(listeners[0].port);
  auto doc = core_matrix::ClientDocument(
      "trojan://" + password + "@" + server_ip + ":" + port + "?sni=localhost#tun", "tun",
      c.proxy_mode);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  ASSERT_TRUE((*server)->WaitReady(deadline(10)).ok()) << (*server)->Output();

  auto client = rig::StartCoreClient(*doc, {.dir = root() / "rig", .netns = ns->client()},
                                     {.file_name = "tun-config.json",
                                      .ca_file = pki.ca_cert.string(),
                                      .local_proxy_ports = false});
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto ready = (*client)->WaitReady(deadline(10));
  ASSERT_TRUE(ready.ok()) << ready.error().text();

  const std::string through = rig::RandomHex(16);
  auto answer = get(through);
  EXPECT_EQ(answer.status, 204) << answer.error << "\n" << (*client)->Output();
  auto seen = (*check)->Find(through);
  ASSERT_TRUE(seen.has_value()) << (*client)->Output();
  if (c.via_proxy) {
    // The connection to the site came from the proxy server's side, not from the client.
    EXPECT_TRUE(seen->remote == server_ip || seen->remote == rig::NetnsPair::kSiteIP)
        << seen->remote << "\n"
        << (*client)->Output();
  } else {
    EXPECT_EQ(seen->remote, client_ip) << (*client)->Output();
  }

  // With the proxy gone, a captured request cannot arrive; a direct one still would.
  (*server)->Stop();
  const std::string after = rig::RandomHex(16);
  auto stopped = get(after);
  if (c.via_proxy) {
    EXPECT_NE(stopped.status, 204);
    EXPECT_FALSE((*check)->Find(after).has_value());
  } else {
    EXPECT_EQ(stopped.status, 204);
  }
  EXPECT_TRUE((*client)->Running()) << (*client)->Output();
}

INSTANTIATE_TEST_SUITE_P(Modes, TunInNamespaces,
                         ::testing::Values(TunCase{"Global", "global", true},
                                           TunCase{"RuleSendsPrivateRangesDirect", "rule", false}),
                         [](const ::testing::TestParamInfo<TunCase>& info) {
                           return std::string(info.param.name);
                         });

// Namespaces go with their owner, and those left by a run that died are swept by the next one.
TEST(TunNamespaces, RemovedWithOwnerAndStaleOnesSwept) {
  if (std::string why = rig::NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string stale = "zvt-" + std::to_string(dead) + "-0-c";
  auto add = rig::RunCommand({"ip", "netns", "add", stale}, "/tmp",
                             base::Context::Background().WithTimeout(std::chrono::seconds(10)));
  ASSERT_TRUE(add.ok() && add->exit_code == 0);
  ASSERT_TRUE(std::filesystem::exists("/run/netns/" + stale));

  std::string client, server;
  {
    auto ns = rig::NetnsPair::Create();
    ASSERT_TRUE(ns.ok()) << ns.error().text();
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + stale));
    client = ns->client();
    server = ns->server();
    EXPECT_TRUE(std::filesystem::exists("/run/netns/" + client));
    EXPECT_TRUE(std::filesystem::exists("/run/netns/" + server));
  }
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + client));
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + server));
}

}  // namespace
}  // namespace zantrivola
