// Every share-link variant the builders accept: the document passes the real core's check, and
// a request through the client core's SOCKS5, HTTP and mixed ports reaches the check site
// through a real server of that protocol; a wrong password or UUID never looks like success.
#include <gtest/gtest.h>

#include "base/text.h"
#include "core_matrix/client_document.h"
#include "rig/check_server.h"
#include "rig/core.h"
#include "rig/peers.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

namespace zantrivola {
namespace {

using rig::Listener;

enum class Peer { kCore, kTrojanGfw, kV2Ray };

struct MatrixCase {
  const char* name;
  Peer peer;
  Listener::Protocol protocol;
  const char* transport;  // server side: "", ws, grpc, httpupgrade, http
  const char* path;
  const char* host;
  const char* service_name;
  const char* flow;
  bool reality;
  bool tls;
  // {secret} {port} {pbk} {sid} are filled in. All addresses are IP literals.
  const char* link;
  bool carried = true;  // false: even the right secret must not get through
};

constexpr const char* kName = "localhost";

const MatrixCase kCases[] = {
    {"TrojanCore", Peer::kCore, Listener::Protocol::kTrojan, "", "", "", "", "", false, true,
     "trojan://{secret}@127.0.0.1:{port}?sni=localhost#Trojan"},
    {"TrojanCoreAddressAsName", Peer::kCore, Listener::Protocol::kTrojan, "", "", "", "", "", false,
     true, "trojan://{secret}@127.0.0.1:{port}#NoSNI"},
    // The client checks the server's certificate: a name it was not issued for fails.
    {"TrojanCertificateForAnotherName", Peer::kCore, Listener::Protocol::kTrojan, "", "", "", "",
     "", false, true, "trojan://{secret}@127.0.0.1:{port}?sni=other.test#x", false},
    {"TrojanGfw", Peer::kTrojanGfw, Listener::Protocol::kTrojan, "", "", "", "", "", false, true,
     "trojan://{secret}@127.0.0.1:{port}?peer=localhost&allowInsecure=0#gfw"},
    {"VlessTlsCore", Peer::kCore, Listener::Protocol::kVLESS, "", "", "", "", "", false, true,
     "vless://{secret}@127.0.0.1:{port}?security=tls&sni=localhost&type=tcp&fp=chrome#tls"},
    {"VlessTlsV2Ray", Peer::kV2Ray, Listener::Protocol::kVLESS, "", "", "", "", "", false, true,
     "vless://{secret}@127.0.0.1:{port}?security=tls&sni=localhost#v2ray"},
    {"VlessRealityVision", Peer::kCore, Listener::Protocol::kVLESS, "", "", "", "",
     "xtls-rprx-vision", true, false,
     "vless://"
     "{secret}@127.0.0.1:{port}?security=reality&sni=localhost&fp=chrome&pbk={pbk}&sid={sid}&flow="
     "xtls-rprx-vision&type=tcp#reality"},
    {"VlessWebSocketCore", Peer::kCore, Listener::Protocol::kVLESS, "ws", "/ws", "", "", "", false,
     true,
     "vless://"
     "{secret}@127.0.0.1:{port}?security=tls&sni=localhost&type=ws&path=%2Fws&host=localhost#ws"},
    {"VlessWebSocketV2Ray", Peer::kV2Ray, Listener::Protocol::kVLESS, "ws", "/ws", "", "", "",
     false, true,
     "vless://"
     "{secret}@127.0.0.1:{port}?security=tls&sni=localhost&type=ws&path=%2Fws&host=localhost#ws"},
    {"VlessGrpc", Peer::kCore, Listener::Protocol::kVLESS, "grpc", "", "", "zvgrpc", "", false,
     true,
     "vless://"
     "{secret}@127.0.0.1:{port}?security=tls&sni=localhost&type=grpc&serviceName=zvgrpc#grpc"},
    {"VlessHttpUpgrade", Peer::kCore, Listener::Protocol::kVLESS, "httpupgrade", "/up", "localhost",
     "", "", false, true,
     "vless://"
     "{secret}@127.0.0.1:{port}?security=tls&sni=localhost&type=httpupgrade&path=%2Fup&host="
     "localhost#hu"},
    {"VlessHttp", Peer::kCore, Listener::Protocol::kVLESS, "http", "/h2", "localhost,other.test",
     "", "", false, true,
     "vless://"
     "{secret}@127.0.0.1:{port}?security=tls&sni=localhost&type=http&path=%2Fh2&host=localhost%2C+"
     "other.test#h2"},
    {"VlessPlainTcp", Peer::kCore, Listener::Protocol::kVLESS, "", "", "", "", "", false, false,
     "vless://{secret}@127.0.0.1:{port}?type=tcp#plain"},
    {"Hysteria2", Peer::kCore, Listener::Protocol::kHysteria2, "", "", "", "", "", false, true,
     "hysteria2://{secret}@127.0.0.1:{port}?sni=localhost#hy2"},
    {"Hy2PasswordInQuery", Peer::kCore, Listener::Protocol::kHysteria2, "", "", "", "", "", false,
     true, "hy2://127.0.0.1:{port}?auth={secret}&sni=localhost#hy2"},
};

std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [k, v] : values) text = base::ReplaceAll(text, "{" + k + "}", v);
  return text;
}

class ProtocolMatrix : public testing::SandboxTest,
                       public ::testing::WithParamInterface<MatrixCase> {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ASSERT_FALSE(rig::CorePath().empty()) << "the build found no proxy core (ZANTRIVOLA_CORE_BIN)";
    pki_ = testing::MakeTestPKI(root() / "pki", "matrix");
    cert_ = {pki_.server_cert, pki_.server_key};
    where_.dir = root() / "rig";
    std::filesystem::create_directories(where_.dir);
  }

  base::Context Deadline(int seconds = 10) {
    return base::Context::Background().WithTimeout(std::chrono::seconds(seconds));
  }

  testing::TestPKI pki_;
  rig::CertPair cert_;
  rig::Placement where_;
};

TEST_P(ProtocolMatrix, CarriesRequestsAndRefusesWrongSecret) {
  const MatrixCase& c = GetParam();
  const bool vless = c.protocol == Listener::Protocol::kVLESS;
  const std::string secret = vless ? rig::RandomUUID() : "pw-" + rig::RandomHex(12);
  const std::string wrong = vless ? rig::RandomUUID() : "pw-" + rig::RandomHex(12);

  auto check = rig::CheckServer::Start({});
  ASSERT_TRUE(check.ok()) << check.error().text();
  // Where trojan-gfw and v2ray send what they do not accept: a site that answers everything.
  auto decoy = rig::CheckServer::Start({});
  ASSERT_TRUE(decoy.ok()) << decoy.error().text();
  (*decoy)->SetAnswer("*", 200, "decoy site");

  std::map<std::string, std::string> values{{"secret", secret}};
  std::unique_ptr<rig::CheckServer> reality_target;
  std::unique_ptr<rig::Daemon> server;
  int port = 0;
  switch (c.peer) {
    case Peer::kCore: {
      Listener l;
      l.protocol = c.protocol;
      l.secret = secret;
      l.flow = c.flow;
      l.transport = c.transport;
      l.path = c.path;
      l.host = c.host;
      l.service_name = c.service_name;
      if (c.tls) l.tls = cert_;
      if (c.reality) {
        auto target = rig::CheckServer::Start({.tls = cert_});
        ASSERT_TRUE(target.ok()) << target.error().text();
        reality_target = std::move(*target);
        auto keys = rig::GenerateRealityKeys(where_.dir);
        ASSERT_TRUE(keys.ok()) << keys.error().text();
        values["pbk"] = keys->public_key;
        values["sid"] = rig::RandomHex(8);
        l.reality = Listener::Reality{kName, keys->private_key, values["sid"], "127.0.0.1",
                                      reality_target->port()};
      }
      std::vector<Listener> listeners{l};
      auto s = rig::StartCoreServer(listeners, where_);
      ASSERT_TRUE(s.ok()) << s.error().text();
      server = std::move(*s);
      port = listeners[0].port;
      break;
    }
    case Peer::kTrojanGfw: {
      rig::TrojanGfwOptions o{.password = secret, .tls = cert_, .fallback_port = (*decoy)->port()};
      auto s = rig::StartTrojanGfw(o, where_);
      ASSERT_TRUE(s.ok()) << s.error().text();
      server = std::move(*s);
      port = o.port;
      break;
    }
    case Peer::kV2Ray: {
      rig::V2RayOptions o{.uuid = secret,
                          .tls = cert_,
                          .transport = c.transport,
                          .path = c.path,
                          .fallback_port = (*decoy)->port()};
      auto s = rig::StartV2Ray(o, where_);
      ASSERT_TRUE(s.ok()) << s.error().text();
      server = std::move(*s);
      port = o.port;
      break;
    }
  }
  values["port"] = std::to_string(port);
  ASSERT_TRUE(server->WaitReady(Deadline()).ok()) << server->Output();

  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right secret" : "wrong secret");
    values["secret"] = right ? secret : wrong;
    auto doc = core_matrix::ClientDocument(Fill(c.link, values), "local_proxy", "global");
    ASSERT_TRUE(doc.ok()) << doc.error().text();

    auto client_dir = rig::MakeWorkDir(where_.dir, "checked");
    ASSERT_TRUE(rig::WriteText(client_dir / "config.json", *doc).ok());
    auto checked = rig::CheckDocument(client_dir / "config.json", Deadline());
    ASSERT_TRUE(checked.ok()) << checked.error().text();
    ASSERT_EQ(checked->exit_code, 0) << checked->output << "\n" << *doc;

    auto client = rig::StartCoreClient(*doc, where_, {.ca_file = pki_.ca_cert.string()});
    ASSERT_TRUE(client.ok()) << client.error().text();
    auto ready = (*client)->WaitReady(Deadline());
    ASSERT_TRUE(ready.ok()) << ready.error().text();

    const std::pair<const char*, rig::Via> routes[] = {
        {"socks5h 2081", rig::Via::Socks5h("127.0.0.1:2081")},
        {"http 2082", rig::Via::HTTPProxy("127.0.0.1:2082")},
        {"mixed 2080", rig::Via::Socks5h("127.0.0.1:2080")},
    };
    for (const auto& [label, via] : routes) {
      SCOPED_TRACE(label);
      std::string token = rig::RandomHex(16);
      auto answer = rig::HttpGet((*check)->Url("/generate_204?token=" + token), via, Deadline(8));
      // The core as an HTTPUpgrade server now and then misreads the first request that follows
      // the upgrade ("unknown version") — a race on its side, not in our document. A few tries
      // tells that apart from a document that never works.
      for (int retry = 0; retry < 2 && right && c.carried && answer.status != 204 &&
                          std::string_view(c.transport) == "httpupgrade";
           ++retry) {
        token = rig::RandomHex(16);
        answer = rig::HttpGet((*check)->Url("/generate_204?token=" + token), via, Deadline(8));
      }
      auto seen = (*check)->Find(token);
      if (right && c.carried) {
        EXPECT_EQ(answer.status, 204) << answer.error << "\n"
                                      << (*client)->Output() << "\n"
                                      << server->Output();
        EXPECT_TRUE(seen.has_value());
      } else {
        // A wrong secret may still get an answer (from the fallback site): it must not be ours.
        EXPECT_NE(answer.status, 204) << answer.body;
        EXPECT_FALSE(seen.has_value()) << "a request with a wrong secret reached the check site";
      }
    }
    // The document names a public DNS server. Every destination here is an IP literal, so the
    // core must not look anything up; a lookup it tried and could not finish shows as a "dns:"
    // line (a successful one is not logged at this level: IP literals are what really keep
    // test traffic on the machine).
    EXPECT_EQ((*client)->Output().find("dns:"), std::string::npos) << (*client)->Output();
  }
  EXPECT_TRUE(server->Running()) << server->Output();
}

void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Links, ProtocolMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zantrivola
