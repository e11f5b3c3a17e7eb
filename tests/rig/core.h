// The real proxy core (sing-box) in tests: as the server of every protocol and as the client.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "rig/daemon.h"

namespace zantrivola::rig {

// A certificate and its private key, as PEM files (see support/test_ca.h for making them).
struct CertPair {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// The core executable the build was configured with (never looked up on PATH); empty when the
// build found none.
std::string CorePath();

// The core-stub executable (tools/core-stub) built with the tests; empty when not built.
std::string CoreStubPath();

// `core check -c FILE`, run in the file's folder, bounded by the context.
base::Result<CommandResult> CheckDocument(const std::filesystem::path& file,
                                          const base::Context& ctx);

// A Reality key pair from `core generate reality-keypair`.
struct RealityKeys {
  std::string private_key;
  std::string public_key;
};
base::Result<RealityKeys> GenerateRealityKeys(const std::filesystem::path& scratch);

// One inbound the server core offers. Every address is an IP literal.
struct Listener {
  enum class Protocol { kTrojan, kVLESS, kHysteria2 };
  struct Reality {
    std::string server_name;  // the name the client presents
    std::string private_key;
    std::string short_id;     // hex, up to 16 digits
    std::string target_host;  // a TLS 1.3 site whose handshake is borrowed (IP literal)
    int target_port = 0;
  };
  Protocol protocol = Protocol::kTrojan;
  int port = 0;                 // 0: a free port is chosen
  std::string secret;           // Trojan/Hysteria2 password, VLESS UUID
  std::string flow;             // VLESS only
  std::optional<CertPair> tls;  // required for Trojan and Hysteria2
  std::optional<Reality> reality;
  std::string transport;      // "", "ws", "grpc", "httpupgrade" or "http"
  std::string path;           // ws, httpupgrade, http
  std::string host;           // httpupgrade/http hosts the server insists on ("" = any;
                              // http takes a comma-separated list)
  std::string service_name;   // grpc
  std::string obfs_password;  // Hysteria2: salamander obfuscation with this password
};

// Where a daemon runs.
struct Placement {
  std::filesystem::path dir;  // parent folder for its files (required)
  std::string listen = "127.0.0.1";
  std::string netns;  // empty: this machine's loopback
};

// The core as a server: one process with every listener given, each sending what it receives
// straight on (direct). Ports chosen here are written back into `listeners`.
base::Result<std::unique_ptr<Daemon>> StartCoreServer(std::vector<Listener>& listeners,
                                                      const Placement& where);

// The core as the client, running `document` exactly as given ("run -c <file>" in the file's
// folder). The CA file, when given, is the core's only extra trust (SSL_CERT_FILE). Readiness:
// the core reports it started, and for a local-proxy document it listens on 2080-2082.
struct ClientOptions {
  std::string file_name = "config.json";
  std::string ca_file;
  bool local_proxy_ports = true;
};
base::Result<std::unique_ptr<Daemon>> StartCoreClient(const std::string& document,
                                                      const Placement& where,
                                                      const ClientOptions& options = {});

// The client's fixed loopback ports in local-proxy mode.
inline constexpr int kMixedPort = 2080;
inline constexpr int kSocksPort = 2081;
inline constexpr int kHTTPPort = 2082;

}  // namespace zantrivola::rig
