// The kill switch's block as data: the validated request, the helper's command line, the
// nftables ruleset (Linux) and the WFP filter plan (Windows). Nothing here touches the system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zantrivola::killswitch {

// Our nftables table; without the owner flag it outlives the helper that made it.
inline constexpr std::string_view kTableName = "zantrivola_killswitch";
// The routing mark the core's sockets carry while the switch is on (the document's
// route.default_mark); only marked packets may leave outside the tunnel.
inline constexpr uint32_t kCoreMark = 0x7a76;
// The TUN interface's name while the switch is on, so the block can let exactly it through.
inline constexpr std::string_view kTunInterface = "zantrivola-tun";

// One address the block lets through on one TCP port (the panel).
struct Endpoint {
  std::string address;  // an IP literal in its canonical text (IPv6 without brackets)
  bool ipv6 = false;
  uint16_t port = 0;

  // "1.2.3.4:443" or "[2001:db8::1]:443".
  std::string Text() const;
  bool operator==(const Endpoint&) const = default;
};

// What one arming allows besides loopback, DHCP and IPv6 neighbour discovery.
struct ArmRequest {
  uint32_t mark = kCoreMark;    // the core's routing mark; never 0
  std::string tunInterface;     // empty: no TUN interface is let through
  std::vector<Endpoint> allow;  // the panel's addresses on its port
  std::string corePath;         // Windows: the core that is let through by application id
  bool operator==(const ArmRequest&) const = default;
};

// An IP literal with a port ("1.2.3.4:443", "[::1]:443"), port 1-65535; nothing else.
base::Result<Endpoint> ParseEndpoint(std::string_view text);
// An endpoint from an address text (no brackets) and a port.
base::Result<Endpoint> MakeEndpoint(std::string_view address, uint16_t port);
// A network interface name the kernel accepts: 1-15 bytes of [A-Za-z0-9_.-], not "." or "..".
bool ValidInterfaceName(std::string_view name);

// The helper's three commands.
enum class Command { kArm, kDisarm, kStatus };

// A parsed, validated command line of the helper.
struct Invocation {
  Command command = Command::kStatus;
  ArmRequest arm;  // kArm only
};

// The helper's arguments (without the program name):
//   arm --mark N [--tun IFNAME] [--allow ADDR:PORT]...
//   disarm
//   status
// Anything else, a repeated --mark or --tun, a mark of 0 or beyond 32 bits, more than 64
// endpoints: an error naming the fault.
base::Result<Invocation> ParseArguments(const std::vector<std::string>& args);

// The arguments that make the helper arm `request` (its inverse on valid requests).
std::vector<std::string> ArmArguments(const ArmRequest& request);

// nft script that replaces our table by the block of `request` in one transaction: an output
// chain of policy drop that accepts loopback, the TUN interface, packets carrying the mark,
// DHCP, IPv6 neighbour discovery and the allowed endpoints, and rejects everything else.
std::string ArmScript(const ArmRequest& request);
// nft script that removes our table, present or not, in one transaction.
std::string DisarmScript();
// Whether the output of "list tables" names our table.
bool ListsOurTable(std::string_view listTablesOutput);

// --- Windows Filtering Platform ---

enum class WfpLayer { kConnectV4, kConnectV6 };
enum class WfpAction { kPermit, kBlock };
// What one filter matches on.
enum class WfpMatch {
  kAll,            // every connection of the layer
  kApplication,    // `value`: the executable's path (turned into an application id)
  kInterface,      // `value`: the interface's alias
  kLoopback,       // the loopback interface flag
  kDhcp,           // UDP to port 67 (IPv4) or 547 (IPv6)
  kRemoteEndpoint  // `value`: the address, `port`: its TCP port
};

// One filter of the plan.
struct WfpFilter {
  std::string name;
  WfpLayer layer = WfpLayer::kConnectV4;
  WfpAction action = WfpAction::kBlock;
  WfpMatch match = WfpMatch::kAll;
  std::string value;
  uint16_t port = 0;
  uint8_t weight = 0;  // permits above blocks
  bool operator==(const WfpFilter&) const = default;
};

// The filters of one arming, for both address families: permits (the core, the TUN interface,
// loopback, DHCP, the panel's endpoints of the family) at weight 10, the block of everything
// else at weight 0. Installed in a non-dynamic session under our own sublayer, they outlive
// the process until removed.
std::vector<WfpFilter> WfpFilterPlan(const ArmRequest& request);

}  // namespace zantrivola::killswitch
