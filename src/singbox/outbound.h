// Outbound builders: one node's share link -> the core's proxy outbound, always tagged "proxy".
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "profile/url.h"

namespace zantrivola::singbox {

// The proxy outbound for the node's protocol field (or, when blank, the link's scheme); the
// error texts are the user-facing sentences, returned unchanged by the draft generator.
base::Result<base::JSON> buildOutbound(std::string_view protocol, std::string_view rawLink);

// The per-protocol builders, each for an already parsed link.
base::Result<base::JSON> buildTrojanOutbound(const profile::URL& link);
base::Result<base::JSON> buildVLESSOutbound(const profile::URL& link);
base::Result<base::JSON> buildHysteria2Outbound(const profile::URL& link);

// The VLESS "tls" object for the query and normalised "security" value, or none.
std::optional<base::JSON> vlessTLS(const profile::Query& query, std::string_view security);

// The "transport" object the query asks for, or none (tcp, blank and unknown kinds).
std::optional<base::JSON> transport(const profile::Query& query);

// The server's host and a port in 1..65535, or the matching error.
struct ServerPort {
  std::string host;
  int port = 0;
};
base::Result<ServerPort> serverPort(const profile::URL& link);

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
