// Outbound builders: one node's share link -> the core's proxy outbound, always tagged "proxy".
//
// A link becomes one typed record per protocol (server, TLS and transport are shared members),
// and each record writes its own JSON. Which record a scheme becomes is the protocol table's
// (profile/protocol.h). A link that asks for something the core cannot do is refused here, in
// one sentence, before anything is written or started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace zantrivola::singbox {

// Where the outbound connects.
struct ServerOptions {
  std::string server;
  int port = 0;
  std::vector<std::string> portRanges;  // "start:end" each; port hopping (Hysteria2 only)
  std::string hopInterval;              // a duration such as "30s"; only with portRanges
};

struct RealityOptions {
  std::string publicKey;
  std::string shortID;
};

// The outbound's "tls" object.
struct TLSOptions {
  std::string serverName;
  std::optional<bool> insecure;
  std::vector<std::string> alpn;
  std::string fingerprint;  // uTLS; empty: none
  std::optional<RealityOptions> reality;

  base::JSON ToJSON() const;
};

// The outbound's "transport" object (the core's V2Ray transports).
struct TransportOptions {
  std::string type;  // "ws", "grpc", "httpupgrade" or "http"
  std::string path;
  std::string host;  // ws: the Host header; httpupgrade: the host; http: comma-separated list
  std::string serviceName;  // grpc

  base::JSON ToJSON() const;
};

struct TrojanOutbound {
  static constexpr std::string_view kType = "trojan";

  ServerOptions server;
  std::string password;
  TLSOptions tls;  // always on
  std::optional<TransportOptions> transport;

  base::JSON ToJSON() const;
};

struct VLESSOutbound {
  static constexpr std::string_view kType = "vless";

  ServerOptions server;
  std::string uuid;
  std::string flow;
  std::optional<TLSOptions> tls;
  std::optional<TransportOptions> transport;
  std::optional<std::string> packetEncoding;  // "" disables it; none: the core's default

  base::JSON ToJSON() const;
};

struct Hysteria2Obfs {
  std::string type;  // "salamander" or "gecko"
  std::string password;
};

struct Hysteria2Outbound {
  static constexpr std::string_view kType = "hysteria2";

  ServerOptions server;
  std::string password;
  TLSOptions tls;  // always on
  std::optional<Hysteria2Obfs> obfs;

  base::JSON ToJSON() const;
};

using Outbound = std::variant<TrojanOutbound, VLESSOutbound, Hysteria2Outbound>;

base::JSON ToJSON(const Outbound& outbound);

// The kind of outbound a record writes: its "type" in the core's document.
std::string_view OutboundType(const Outbound& outbound);

// The proxy outbound for the node's protocol field (or, when blank, the link's scheme); the
// error texts are the user-facing sentences, returned unchanged by the draft generator.
base::Result<base::JSON> buildOutbound(std::string_view protocol, std::string_view rawLink);

// The record for the node's protocol field (or the link's scheme), as buildOutbound reads it.
base::Result<Outbound> buildOutboundRecord(std::string_view protocol, std::string_view rawLink);

}  // namespace zantrivola::singbox
