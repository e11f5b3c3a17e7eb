// The latency test document: one short-lived core holding one outbound per node, reached only
// through a password-protected SOCKS inbound on loopback.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace zantrivola::singbox {

// One node of the test: its proxy outbound (as the outbound builders make it) and the SOCKS
// user name whose connections it carries.
struct LatencyOutbound {
  std::string user;
  base::JSON outbound;
};

// The document: a SOCKS inbound on 127.0.0.1:`port` whose users all share `password`, each
// user's connections routed to that user's outbound (re-tagged), everything else blocked. The
// core binds its sockets to the physical interface, so a running TUN connection does not
// capture the tests.
base::JSON buildLatencyTestConfig(const std::vector<LatencyOutbound>& nodes, int port,
                                  const std::string& password);

}  // namespace zantrivola::singbox
