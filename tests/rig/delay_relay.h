// Injected latency: a relay in front of servers that answers each port a fixed time late (a
// stand-in for tc netem, which kernels without sch_netem lack).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "rig/core.h"
#include "rig/daemon.h"
#include "rig/net.h"

namespace zantrivola::rig {

// One relayed port: what the server listens on, and how late its answers arrive.
struct DelayedPort {
  Transport transport = Transport::kTCP;
  int upstream = 0;  // the server's port on the upstream address
  int delay_ms = 0;  // added to everything the server sends back
  int port = 0;      // the relay's port (chosen here when 0, written back)
};

// One relay process for every port: listens on `where.listen` (in `where.netns`) and forwards to
// `upstream_host`. Ready when it says so.
base::Result<std::unique_ptr<Daemon>> StartDelayRelay(std::vector<DelayedPort>& ports,
                                                      const std::string& upstream_host,
                                                      const Placement& where);

}  // namespace zantrivola::rig
