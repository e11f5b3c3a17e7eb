/*
 * Turns the kill switch's request into data and back. It validates the helper's command line into
 * an ArmRequest and writes that request back as arguments. It also renders the request as an nft
 * script or as a WFP filter plan. ParseEndpoint and MakeEndpoint canonicalize each allowed
 * address, so equal endpoints compare equal and the script receives only IP literals.
 * ValidInterfaceName limits what a TUN name may hold before ArmScript quotes it, and ListsOurTable
 * reads the table listing back.
 */
#include "killswitch/plan.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <charconv>

namespace zantrivola::killswitch {
namespace {

// More would only mean a panel answering from an absurd number of addresses.
constexpr size_t kMaxEndpoints = 64;

// Accepts only a non-empty run of ASCII digits whose value is at most max. For example "0443"
// gives 443, "" fails the empty check, and a number past 2^64−1 fails through from_chars's range
// error; `what` names the field in both error texts.
base::Result<uint64_t> ParseDecimal(std::string_view text, uint64_t max, std::string_view what) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  // Digits only: from_chars alone would take no sign but "0x" must not pass either way.
  for (char c : text) {
    if (c < '0' || c > '9') return base::Error(std::string(what) + " is not a decimal number");
  }
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > max) {
    return base::Error(std::string(what) + " is out of range");
  }
  return value;
}

}  // namespace

// The brackets set the IPv6 address apart from the port's colon, so ParseEndpoint reads this text
// back to an equal Endpoint.
std::string Endpoint::Text() const {
  return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Refuses port 0 before any parsing, then tries IPv4 and then IPv6. It stores the address as
// inet_ntop rewrites it, so "2001:DB8:0::1" and "2001:db8::1" give equal endpoints. The 16-byte
// buffer fits either family, and 64 chars exceed the longest IPv6 text.
base::Result<Endpoint> MakeEndpoint(std::string_view address, uint16_t port) {
  if (port == 0) return base::Error("port must be 1-65535");
  const std::string text(address);
  Endpoint out;
  out.port = port;
  unsigned char raw[16];
  char canonical[64];
  if (inet_pton(AF_INET, text.c_str(), raw) == 1) {
    if (inet_ntop(AF_INET, raw, canonical, sizeof canonical) == nullptr) {
      return base::Error("address cannot be written");
    }
  } else if (inet_pton(AF_INET6, text.c_str(), raw) == 1) {
    if (inet_ntop(AF_INET6, raw, canonical, sizeof canonical) == nullptr) {
      return base::Error("address cannot be written");
    }
    out.ipv6 = true;
  } else {
    return base::Error("not an IP address: " + text);
  }
  out.address = canonical;
  return out;
}

// A text starting with '[' is split at the first "]:", so "[::1]:443" gives "::1" and "443".
// Otherwise exactly one colon must be present, which turns away bare IPv6 such as "::1:443".
base::Result<Endpoint> ParseEndpoint(std::string_view text) {
  std::string_view address;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return base::Error("expected [IPv6]:PORT");
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return base::Error("expected IPv4:PORT or [IPv6]:PORT");
    }
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // ParseDecimal caps the port at 65535 and MakeEndpoint rejects 0, so the narrowing cast never
  // truncates.
  auto number = ParseDecimal(port, 65535, "port");
  if (!number.ok()) return number.error();
  auto endpoint = MakeEndpoint(address, static_cast<uint16_t>(*number));
  // An IPv6 address needs its brackets and an IPv4 one must not have them.
  if (endpoint.ok() && endpoint->ipv6 != (text.front() == '[')) {
    return base::Error("brackets belong around IPv6 addresses only");
  }
  return endpoint;
}

// 15 bytes is the longest name the kernel keeps (IFNAMSIZ minus its terminating NUL). The
// character set also keeps quotes and newlines out of the nft script, where ArmScript quotes the
// name.
bool ValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Flags are read in pairs from index 1, so a trailing flag with no value fails. --mark is
// required, --tun is optional, and --allow may repeat with its endpoints kept in the given order.
// For example {"arm","--mark","30326"} gives that mark, no tunnel and no endpoints.
base::Result<Invocation> ParseArguments(const std::vector<std::string>& args) {
  if (args.empty())
    return base::Error(
        "usage: arm --mark N [--tun IFNAME] [--allow ADDR:PORT]... | disarm | status");
  Invocation out;
  const std::string& command = args[0];
  if (command == "disarm" || command == "status") {
    if (args.size() != 1) return base::Error(command + " takes no arguments");
    out.command = command == "disarm" ? Command::kDisarm : Command::kStatus;
    return out;
  }
  if (command != "arm") return base::Error("unknown command: " + command);
  out.command = Command::kArm;
  bool haveMark = false;
  bool haveTun = false;
  for (size_t i = 1; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) return base::Error(flag + " needs a value");
    const std::string& value = args[i + 1];
    if (flag == "--mark") {
      if (haveMark) return base::Error("--mark given twice");
      auto mark = ParseDecimal(value, UINT32_MAX, "mark");
      if (!mark.ok()) return mark.error();
      if (*mark == 0) return base::Error("mark must not be 0");
      out.arm.mark = static_cast<uint32_t>(*mark);
      haveMark = true;
    } else if (flag == "--tun") {
      if (haveTun) return base::Error("--tun given twice");
      if (!ValidInterfaceName(value)) return base::Error("invalid interface name");
      out.arm.tunInterface = value;
      haveTun = true;
    } else if (flag == "--allow") {
      // The check comes before the add, so the 65th --allow fails and at most kMaxEndpoints are
      // kept.
      if (out.arm.allow.size() == kMaxEndpoints) return base::Error("too many --allow endpoints");
      auto endpoint = ParseEndpoint(value);
      if (!endpoint.ok()) return base::Wrap("--allow", endpoint.error());
      out.arm.allow.push_back(std::move(*endpoint));
    } else {
      return base::Error("unknown option: " + flag);
    }
  }
  if (!haveMark) return base::Error("arm needs --mark");
  return out;
}

// Emits --tun only for a non-empty name, matching ParseArguments, where its absence leaves
// tunInterface empty. corePath has no flag and is never emitted.
std::vector<std::string> ArmArguments(const ArmRequest& request) {
  std::vector<std::string> args = {"arm", "--mark", std::to_string(request.mark)};
  if (!request.tunInterface.empty()) {
    args.emplace_back("--tun");
    args.push_back(request.tunInterface);
  }
  for (const Endpoint& e : request.allow) {
    args.emplace_back("--allow");
    args.push_back(e.Text());
  }
  return args;
}

// nftables stops at a packet's first verdict, so every accept comes before the two rejects that
// end the chain. Each allowed endpoint becomes one rule, naming its family with ip or ip6.
std::string ArmScript(const ArmRequest& request) {
  const std::string table = "inet " + std::string(kTableName);
  // Adding before deleting makes the delete succeed whether or not an earlier block exists;
  // the three commands are one transaction, so there is never a moment without a block.
  std::string s = "add table " + table + "\ndelete table " + table + "\n";
  s += "table " + table + " {\n";
  s += "  chain output {\n";
  s += "    type filter hook output priority 0; policy drop;\n";
  s += "    oifname \"lo\" accept\n";
  if (!request.tunInterface.empty()) {
    s += "    oifname \"" + request.tunInterface + "\" accept\n";
  }
  s += "    meta mark " + std::to_string(request.mark) + " accept\n";
  // DHCPv4 client-to-server traffic, and DHCPv6 on the next line, so the host can keep its lease
  // while blocked.
  s += "    udp sport 68 udp dport 67 accept\n";
  s += "    udp sport 546 udp dport 547 accept\n";
  // IPv6 hosts cannot reach their router or neighbours without these messages.
  s += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  for (const Endpoint& e : request.allow) {
    s += std::string("    ") + (e.ipv6 ? "ip6" : "ip") + " daddr " + e.address + " tcp dport " +
         std::to_string(e.port) + " accept\n";
  }
  // A refusal the program sees at once, rather than a silent drop it waits out.
  s += "    meta l4proto tcp reject with tcp reset\n";
  // Everything else, in either family, gets an administratively-prohibited reply; the icmpx form
  // picks ICMP or ICMPv6 by family.
  s += "    reject with icmpx admin-prohibited\n";
  s += "  }\n";
  s += "}\n";
  return s;
}

// Uses the same add-then-delete pair as ArmScript, so removing an absent table is not an error.
std::string DisarmScript() {
  const std::string table = "inet " + std::string(kTableName);
  return "add table " + table + "\ndelete table " + table + "\n";
}

// Matches only a whole line. "table inet zantrivola_killswitch_old" is skipped because '_' follows
// the name, while a space, a newline or the end of the text after the name counts. After a
// rejected match the search resumes past it.
bool ListsOurTable(std::string_view listTablesOutput) {
  const std::string_view out = listTablesOutput;
  const std::string line = "table inet " + std::string(kTableName);
  size_t at = 0;
  while ((at = out.find(line, at)) != std::string_view::npos) {
    const size_t end = at + line.size();
    const bool startsLine = at == 0 || out[at - 1] == '\n';
    const bool endsLine = end == out.size() || out[end] == '\n' || out[end] == ' ';
    if (startsLine && endsLine) return true;
    at = end;
  }
  return false;
}

std::vector<WfpFilter> WfpFilterPlan(const ArmRequest& request) {
  std::vector<WfpFilter> plan;
  for (WfpLayer layer : {WfpLayer::kConnectV4, WfpLayer::kConnectV6}) {
    const bool v6 = layer == WfpLayer::kConnectV6;
    const std::string family = v6 ? " (IPv6)" : " (IPv4)";
    auto permit = [&](const std::string& name, WfpMatch match, std::string value, uint16_t port) {
      plan.push_back({name + family, layer, WfpAction::kPermit, match, std::move(value), port, 10});
    };
    if (!request.corePath.empty()) permit("core", WfpMatch::kApplication, request.corePath, 0);
    if (!request.tunInterface.empty()) {
      permit("tunnel", WfpMatch::kInterface, request.tunInterface, 0);
    }
    permit("loopback", WfpMatch::kLoopback, "", 0);
    permit("dhcp", WfpMatch::kDhcp, "", v6 ? 547 : 67);
    for (const Endpoint& e : request.allow) {
      // Each endpoint lands only in the layer of its own family.
      if (e.ipv6 == v6) permit("panel " + e.Text(), WfpMatch::kRemoteEndpoint, e.address, e.port);
    }
    plan.push_back({"block" + family, layer, WfpAction::kBlock, WfpMatch::kAll, "", 0, 0});
  }
  return plan;
}

}  // namespace zantrivola::killswitch
