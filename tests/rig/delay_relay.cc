/*
 * Launches the delay relay script under python3 with the listen address, the upstream host and one
 * "transport:port:upstream:delay" argument per port, for example "tcp:40001:8443:150". Ports given
 * as 0 get a FreePort written back into the caller's vector, and the returned Daemon counts as
 * ready once the script prints "relay ready".
 */
#include "rig/delay_relay.h"

namespace zantrivola::rig {

base::Result<std::unique_ptr<Daemon>> StartDelayRelay(std::vector<DelayedPort>& ports,
                                                      const std::string& upstream_host,
                                                      const Placement& where) {
  auto dir = MakeWorkDir(where.dir, "delay-relay");
  // The script's path is fixed at compile time by ZANTRIVOLA_DELAY_RELAY.
  std::vector<std::string> argv{"python3", ZANTRIVOLA_DELAY_RELAY, where.listen, upstream_host};
  for (DelayedPort& p : ports) {
    if (p.port == 0) p.port = FreePort();
    argv.push_back(std::string(p.transport == Transport::kTCP ? "tcp" : "udp") + ":" +
                   std::to_string(p.port) + ":" + std::to_string(p.upstream) + ":" +
                   std::to_string(p.delay_ms));
  }
  auto process = Process::Start(
      {.argv = argv, .cwd = dir, .env = {}, .output = dir / "output.log", .netns = where.netns});
  if (!process.ok()) return process.error();
  auto daemon = std::make_unique<Daemon>("delay-relay", std::move(*process));
  daemon->ExpectOutput("relay ready");
  return daemon;
}

}  // namespace zantrivola::rig
