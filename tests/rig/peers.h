// Independent protocol peers nobody here wrote: Debian's trojan (trojan-gfw) and v2ray 4.34.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "rig/core.h"
#include "rig/daemon.h"

namespace zantrivola::rig {

// trojan-gfw as a Trojan server over TLS. Unknown passwords are not refused: the whole stream
// goes on to the fallback site at 127.0.0.1:`fallback_port`, as the real server does.
struct TrojanGfwOptions {
  int port = 0;  // 0: free port (written back)
  std::string password;
  CertPair tls;
  int fallback_port = 0;
};
base::Result<std::unique_ptr<Daemon>> StartTrojanGfw(TrojanGfwOptions& options,
                                                     const Placement& where);

// v2ray 4.34 as a VLESS server over TLS, plain TCP or WebSocket ("ws" with `path`). Over plain
// TCP an unknown UUID falls back to 127.0.0.1:`fallback_port` when one is given.
struct V2RayOptions {
  int port = 0;
  std::string uuid;
  CertPair tls;
  std::string transport;  // "" (TCP) or "ws"
  std::string path;       // ws path
  int fallback_port = 0;
};
base::Result<std::unique_ptr<Daemon>> StartV2Ray(V2RayOptions& options, const Placement& where);

}  // namespace zantrivola::rig
