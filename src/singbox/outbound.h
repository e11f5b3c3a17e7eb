// Outbound builders: one node's share link -> the core's proxy outbound, always tagged "proxy".
//
// A link becomes one typed record per protocol (server, TLS and transport are shared members),
// and each record writes its own JSON. Which record a scheme becomes is the protocol table's
// (profile/protocol.h). A link that asks for something the core cannot do is refused here, in
// one sentence, before anything is written or started.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "profile/profile.h"
#include "profile/url.h"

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
  ServerOptions server;
  std::string password;
  TLSOptions tls;  // always on
  std::optional<TransportOptions> transport;

  base::JSON ToJSON() const;
};

struct VLESSOutbound {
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
  ServerOptions server;
  std::string password;
  TLSOptions tls;  // always on
  std::optional<Hysteria2Obfs> obfs;

  base::JSON ToJSON() const;
};

using Outbound = std::variant<TrojanOutbound, VLESSOutbound, Hysteria2Outbound>;

base::JSON ToJSON(const Outbound& outbound);

// The proxy outbound for the node's protocol field (or, when blank, the link's scheme); the
// error texts are the user-facing sentences, returned unchanged by the draft generator.
base::Result<base::JSON> buildOutbound(std::string_view protocol, std::string_view rawLink);

// The record for the node's protocol field (or the link's scheme), as buildOutbound reads it.
base::Result<Outbound> buildOutboundRecord(std::string_view protocol, std::string_view rawLink);

// The per-protocol builders, each for an already parsed link.
base::Result<TrojanOutbound> trojanRecord(const profile::ShareLink& link);
base::Result<VLESSOutbound> vlessRecord(const profile::ShareLink& link);
base::Result<Hysteria2Outbound> hysteria2Record(const profile::ShareLink& link);
base::Result<base::JSON> buildTrojanOutbound(const profile::URL& link);
base::Result<base::JSON> buildVLESSOutbound(const profile::URL& link);
base::Result<base::JSON> buildHysteria2Outbound(const profile::URL& link);

// The VLESS "tls" object for the query and normalised "security" value, or none.
std::optional<base::JSON> vlessTLS(const profile::Query& query, std::string_view security);

// The "transport" object the query asks for, or none (tcp, raw and blank); an error names a
// transport the core does not have.
base::Result<std::optional<TransportOptions>> transportOptions(const profile::Query& query);
std::optional<base::JSON> transport(const profile::Query& query);

// The server's host and a port in 1..65535, or the matching error.
struct ServerPort {
  std::string host;
  int port = 0;
};
base::Result<ServerPort> serverPort(const profile::URL& link);

// "a,b-c" (ports and ranges) as the core's ranges "a:a", "b:c"; none when malformed.
std::optional<std::vector<std::string>> portRanges(std::string_view list);

// The user information as one secret ("user" or "user:password"), trimmed; empty without any.
std::string userSecret(const profile::URL& link);

// The first non-empty trimmed first value among the keys, in order.
std::string firstQuery(const profile::Query& query, std::initializer_list<std::string_view> keys);

// The first truth word (1/y/yes/true, 0/n/no/false) among the keys, in order; none when no key
// holds one.
std::optional<bool> boolQuery(const profile::Query& query,
                              std::initializer_list<std::string_view> keys);

// Comma-separated pieces, trimmed, empty ones dropped.
std::vector<std::string> splitCSV(std::string_view text);

}  // namespace zantrivola::singbox
